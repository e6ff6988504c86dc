#include "SignedFiles.h"

#include <cstdio>

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/resolve.h"

std::string signedFileFolder() {
    std::string documents = platform::knownFolder(platform::KnownFolder::Documents);
    if (documents.empty()) return {};
    std::string folder = documents + platform::kPathSeparator + "Kestrovan";
    if (platform::pathKind(folder.c_str()) != platform::PathKind::Folder && !platform::makeFolders(folder.c_str()))
        return {};
    return folder;
}

std::string signedFileTarget(const std::string& requested) {
    if (requested.empty() || requested.find('\0') != std::string::npos) return {};
    const std::string separator = platform::kPathSeparator;
    std::string folder = signedFileFolder();
    std::string realFolder = folder.empty() ? std::string() : platform::resolvedPath(folder.c_str());
    if (realFolder.empty()) return {};

    std::string path = requested.compare(0, separator.size(), separator) == 0 ? requested : folder + separator + requested;
    size_t cut = path.rfind(separator);
    std::string parent = path.substr(0, cut == 0 ? separator.size() : cut);
    std::string name = path.substr(cut + separator.size());
    if (name.empty() || name == "." || name == "..") return {};

    // Compared once every link and ".." is resolved, so neither leads out of the folder.
    std::string realParent = platform::resolvedPath(parent.c_str());
    bool inside = !realParent.empty() &&
                  (realParent == realFolder || realParent.compare(0, realFolder.size() + separator.size(),
                                                                  realFolder + separator) == 0);
    if (!inside) return {};

    std::string target = realParent + separator + name;
    if (platform::isSymbolicLink(target.c_str())) return {};
    platform::PathKind kind = platform::pathKind(target.c_str());
    if (kind != platform::PathKind::Missing && kind != platform::PathKind::File) return {};
    return target;
}

SignedFileWrite writeSignedFile(const std::string& requested, const std::string& content) {
    std::string path = signedFileTarget(requested);
    if (path.empty()) return SignedFileWrite::Refused;
    std::FILE* out = platform::openPrivateFile(path.c_str(), platform::WriteMode::Replace);
    if (out == nullptr) return SignedFileWrite::Failed;
    bool ok = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    return std::fclose(out) == 0 && ok ? SignedFileWrite::Written : SignedFileWrite::Failed;
}
