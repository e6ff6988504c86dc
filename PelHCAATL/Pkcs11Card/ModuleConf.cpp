#include "ModuleConf.h"

#include "platform/folders.h"

namespace p11card {

namespace {

constexpr size_t kConfLimit = 64 * 1024;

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

const char* moduleRefusal(const std::string& realPath, const std::vector<platform::FileFacts>& chain,
                          bool confIsRoots) {
    if (realPath.empty() || realPath[0] != '/') return "the module path cannot be resolved";
    if (chain.empty() || chain[0].kind != platform::PathKind::File) return "the module is not a regular file";
    bool system = inSystemLibraryFolder(realPath);
    if (!system && !confIsRoots) return "a module outside the system's library folders needs a conf file of root's";
    for (const platform::FileFacts& facts : chain) {
        if (facts.link) return "the module path changed while it was checked";
        if (facts.owner == platform::FileOwner::Other) return "the module or a folder above it belongs to another user";
        if (facts.othersMayWrite) return "others may change the module or a folder above it";
        if (system && facts.owner != platform::FileOwner::Root) return "a system library not owned by root";
    }
    return nullptr;
}

bool chooseModule(std::string* path, std::string* why) {
    std::string conf = confPath(), content, named;
    platform::FileFacts confFacts;
    bool confIsRoots = false;
    if (!conf.empty() && platform::fileFacts(conf.c_str(), &confFacts)) {
        if (!platform::readFileNoFollow(conf.c_str(), kConfLimit, &content, &confFacts)) {
            *why = conf + ": not a regular file that can be read (a symbolic link is not followed)";
            return false;
        }
        if (confFacts.owner == platform::FileOwner::Other || confFacts.othersMayWrite) {
            *why = conf + ": must belong to the user or root and be writable by no one else";
            return false;
        }
        if (!parseModuleLine(content, &named) || named[0] != '/') {
            *why = conf + ": no line module=<absolute path>";
            return false;
        }
        confIsRoots = confFacts.owner == platform::FileOwner::Root;
    } else if (confFacts.kind != platform::PathKind::Missing) {
        *why = conf + ": cannot be read";
        return false;
    } else {
        named = KESTROVAN_P11_PROXY_MODULE;
    }
    std::string real = platform::realPath(named.c_str());
    std::vector<platform::FileFacts> chain;
    for (std::string at = real; !at.empty(); at = at.substr(0, at.rfind('/'))) {
        platform::FileFacts facts;
        platform::fileFacts(at.c_str(), &facts);
        chain.push_back(facts);
    }
    platform::FileFacts root;
    if (!real.empty() && platform::fileFacts("/", &root)) chain.push_back(root);
    const char* refusal = moduleRefusal(real, chain, confIsRoots);
    if (refusal != nullptr) {
        *why = named + ": " + refusal;
        return false;
    }
    *path = real;
    return true;
}

}  // namespace p11card
