// The trusted root store here: a CA folder read by update-ca-certificates (which
// rebuilds the trust folder and its bundle), and the user's NSS database when certutil
// is installed, since browsers read that one. Under a sandbox every piece lives below
// TARVIK_ROOT, so a test never changes what the machine trusts.
#include "platform/rootstore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace platform {

namespace {

constexpr const char* kCaSubfolder = "/usr/local/share/ca-certificates/tarvik";

void copyField(char* field, size_t size, const std::string& text) {
    std::snprintf(field, size, "%s", text.c_str());
}

int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// Helpers live in sbin folders that an ordinary PATH may leave out.
std::string findTool(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start < dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (end > start) {
            std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// Runs a helper quietly and gives its exit status; -1 when it could not be started.
// The helpers make scratch files in TMPDIR, so they get the user's temporary folder,
// which exists once it has been asked for.
int runQuiet(const std::string& command) {
    std::string temp = knownFolder(KnownFolder::UserTemp);
    std::string line = (temp.empty() ? std::string() : "TMPDIR=" + shellQuote(temp) + " ") + command + " >/dev/null 2>&1";
    uint32_t pid = spawnCommand(line.c_str(), true);
    if (!pid) return -1;
    return waitProcess(pid);
}

std::string nssDatabaseFolder() {
    std::string home = knownFolder(KnownFolder::Home);
    return home.empty() ? std::string() : home + "/.pki/nssdb";
}

bool sameCertificateIn(const std::string& folder, const std::string& der, std::string* found) {
    std::vector<std::string> names;
    if (!listFolder(folder.c_str(), &names)) return false;
    for (const auto& name : names) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".crt") != 0) continue;
        std::string path = folder + "/" + name;
        std::string text, other;
        if (!readWholeFile(path.c_str(), &text) || !certificateDer(text, &other)) continue;
        if (other == der) {
            *found = path;
            return true;
        }
    }
    return false;
}

bool refreshTrustFolder(const RootStore* store, int* errorCode) {
    std::string tool = findTool("update-ca-certificates");
    if (tool.empty()) {
        *errorCode = ENOENT;
        reportFailure("execvp", "update-ca-certificates", ENOENT);
        return false;
    }
    std::string command = shellQuote(tool);
    if (store->sandboxed) {
        std::string root = sandboxRoot();
        command += " --certsconf " + shellQuote(store->confFile) + " --certsdir " + shellQuote(store->certsFolder) +
                   " --localcertsdir " + shellQuote(root + "/usr/local/share/ca-certificates") +
                   " --etccertsdir " + shellQuote(store->trustFolder) + " --hooksdir " +
                   shellQuote(root + "/etc/ca-certificates/update.d");
    }
    int status = runQuiet(command);
    if (status != 0) {
        *errorCode = status < 0 ? ECHILD : status;
        reportFailure("update-ca-certificates", store->trustFolder, *errorCode);
        return false;
    }
    return true;
}

bool addToNssDatabase(const RootStore* store, const std::string& file, const std::string& nickname, int* errorCode) {
    if (!store->nssDatabase[0]) return true;
    std::string tool = findTool("certutil");
    std::string database = store->nssDatabase;
    if (!makeFolders(database.c_str())) {
        *errorCode = errnoOr(EIO);
        reportFailure("mkdir", database.c_str(), *errorCode);
        return false;
    }
    std::string dbArgument = shellQuote("sql:" + database);
    if (pathKind((database + "/cert9.db").c_str()) != PathKind::File) {
        int status = runQuiet(shellQuote(tool) + " -N -d " + dbArgument + " --empty-password");
        if (status != 0) {
            *errorCode = status < 0 ? ECHILD : status;
            reportFailure("certutil -N", database.c_str(), *errorCode);
            return false;
        }
    }
    // Adding under the same nickname again replaces the entry, so a second import
    // leaves one copy.
    int status = runQuiet(shellQuote(tool) + " -A -d " + dbArgument + " -n " + shellQuote(nickname) +
                          " -t 'C,,' -i " + shellQuote(file));
    if (status != 0) {
        *errorCode = status < 0 ? ECHILD : status;
        reportFailure("certutil -A", database.c_str(), *errorCode);
        return false;
    }
    return true;
}

}  // namespace

std::string rootStoreBundlePath() {
    std::string root = sandboxRoot();
    return (root.empty() ? std::string("/etc/ssl/certs") : root + "/etc/ssl/certs") + "/ca-certificates.crt";
}

std::string rootStoreNssDatabase() { return nssDatabaseFolder(); }

bool rootStoreOpen(RootStore* store, int* errorCode) {
    int unused = 0;
    if (!errorCode) errorCode = &unused;
    if (!store) {
        *errorCode = EINVAL;
        return false;
    }
    std::memset(store, 0, sizeof *store);
    std::string root = sandboxRoot();
    store->sandboxed = !root.empty();
    copyField(store->caFolder, sizeof store->caFolder, root + kCaSubfolder);
    copyField(store->trustFolder, sizeof store->trustFolder, root + "/etc/ssl/certs");
    copyField(store->confFile, sizeof store->confFile, root + "/etc/ca-certificates.conf");
    copyField(store->certsFolder, sizeof store->certsFolder, root + "/usr/share/ca-certificates");

    errno = 0;
    if (!makeFolders(store->caFolder) || access(store->caFolder, W_OK) != 0) {
        *errorCode = errnoOr(EACCES);
        reportFailure("mkdir", store->caFolder, *errorCode);
        return false;
    }
    if (store->sandboxed) {
        // The sandbox's own trust list starts empty: only what was added is trusted.
        errno = 0;
        bool ready = makeFolders(store->trustFolder) && makeFolders(store->certsFolder);
        if (ready && pathKind(store->confFile) == PathKind::Missing) ready = createEmptyFile(store->confFile);
        if (!ready) {
            *errorCode = errnoOr(EIO);
            reportFailure("mkdir", store->trustFolder, *errorCode);
            return false;
        }
    }
    if (!findTool("certutil").empty()) copyField(store->nssDatabase, sizeof store->nssDatabase, nssDatabaseFolder());
    store->open = true;
    return true;
}

bool rootStoreAdd(RootStore* store, const uint8_t* der, size_t length, int* errorCode) {
    int unused = 0;
    if (!errorCode) errorCode = &unused;
    if (!store || !store->open || !der || length == 0) {
        *errorCode = EINVAL;
        return false;
    }
    std::string encoded(reinterpret_cast<const char*>(der), length);
    std::string name = certificateFileName(der, length);
    std::string file;
    if (!sameCertificateIn(store->caFolder, encoded, &file)) {
        file = std::string(store->caFolder) + "/" + name;
        std::string pem = certificatePem(der, length);
        errno = 0;
        if (!replaceFileContent(file.c_str(), pem.data(), pem.size())) {
            *errorCode = errnoOr(EIO);
            reportFailure("write", file.c_str(), *errorCode);
            return false;
        }
    }
    if (!refreshTrustFolder(store, errorCode)) return false;
    std::string nickname = name.substr(0, name.size() - 4);
    return addToNssDatabase(store, file, nickname, errorCode);
}

void rootStoreClose(RootStore* store) {
    if (store) store->open = false;
}

}  // namespace platform
