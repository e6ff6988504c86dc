#include "ModuleConf.h"

#include "platform/folders.h"
#include "platform/resolve.h"

namespace p11card {

namespace {

std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

bool underFolder(const std::string& path, const char* folder) {
    std::string prefix = std::string(folder) + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string confPath() {
    std::string machine = platform::knownFolder(platform::KnownFolder::CommonAppData);
    return machine.empty() ? std::string() : machine + "/PelHCAATL/pkcs11.conf";
}

bool parseModuleLine(const std::string& conf, std::string* module) {
    size_t start = 0;
    while (start < conf.size()) {
        size_t end = conf.find('\n', start);
        if (end == std::string::npos) end = conf.size();
        std::string line = trimmed(conf.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos || trimmed(line.substr(0, equals)) != "module") continue;
        *module = trimmed(line.substr(equals + 1));
        return !module->empty();
    }
    return false;
}

bool inSystemLibraryFolder(const std::string& realPath) {
    static const char* const kFolders[] = {"/usr/lib", "/usr/lib64", "/usr/lib32", "/lib", "/lib64", "/lib32",
                                           "/usr/local/lib"};
    if (realPath.find("/../") != std::string::npos || realPath.find("/./") != std::string::npos) return false;
    for (const char* folder : kFolders)
        if (underFolder(realPath, folder)) return true;
    return false;
}

const char* moduleRefusal(const std::string& realPath, platform::PathKind kind, platform::FileOwner changers,
                          bool confIsRoots) {
    if (realPath.empty() || realPath[0] != '/') return "the module path cannot be resolved";
    if (kind != platform::PathKind::File) return "the module is not a regular file";
    bool system = inSystemLibraryFolder(realPath);
    if (!system && !confIsRoots) return "a module outside the system's library folders needs a conf file of root's";
    if (changers == platform::FileOwner::Other) return "others may change the module or a folder above it";
    if (system && changers != platform::FileOwner::Root) return "a system library not owned by root";
    return nullptr;
}

bool chooseModule(std::string* path, std::string* why) {
    std::string conf = confPath(), content, named;
    platform::FileOwner confOwner = platform::FileOwner::Other;
    bool confThere = !conf.empty() && (platform::isSymbolicLink(conf.c_str()) ||
                                       platform::pathKind(conf.c_str()) != platform::PathKind::Missing);
    if (confThere) {
        if (!platform::readTrustedFile(conf.c_str(), &content, &confOwner, platform::LinkRule::Refuse)) {
            *why = conf + ": must be a plain file of the user or root, no symbolic link, that no one else can change";
            return false;
        }
        if (!parseModuleLine(content, &named) || named[0] != '/') {
            *why = conf + ": no line module=<absolute path>";
            return false;
        }
    } else {
        named = KESTROVAN_P11_PROXY_MODULE;
    }
    std::string real = platform::resolvedPath(named.c_str());
    platform::FileOwner changers = platform::FileOwner::Other;
    if (!real.empty()) platform::whoCanChange(real.c_str(), &changers);  // stays Other when it cannot tell
    platform::PathKind kind = real.empty() ? platform::PathKind::Missing : platform::pathKind(real.c_str());
    const char* refusal = moduleRefusal(real, kind, changers, confOwner == platform::FileOwner::Root);
    if (refusal != nullptr) {
        *why = named + ": " + refusal;
        return false;
    }
    *path = real;
    return true;
}

}  // namespace p11card
