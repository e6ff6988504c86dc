// The trusted root stores here. The system store is a CA folder read by
// update-ca-certificates, which rebuilds the trust folder and its bundle; the user's
// database (~/.pki/nssdb) and each Firefox profile are NSS databases, changed with
// certutil. Under a sandbox every piece lives below TARVIK_ROOT, so a test never
// changes what the machine or its real users trust.
#include "platform/rootstore.h"

#include <sys/wait.h>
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

// The helpers make scratch files in TMPDIR, so they get the user's temporary folder,
// which exists once it has been asked for.
std::string withTemp(const std::string& command) {
    std::string temp = knownFolder(KnownFolder::UserTemp);
    return (temp.empty() ? std::string() : "TMPDIR=" + shellQuote(temp) + " ") + command;
}

// Runs a helper quietly and gives its exit status; -1 when it could not be started.
int runQuiet(const std::string& command) {
    std::string line = withTemp(command) + " >/dev/null 2>&1";
    uint32_t pid = spawnCommand(line.c_str(), true);
    if (!pid) return -1;
    return waitProcess(pid);
}

// Runs a helper and keeps what it prints; its exit status, -1 when it did not start.
int runCapture(const std::string& command, std::string* output) {
    output->clear();
    std::string line = withTemp(command) + " 2>/dev/null";
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, got);
    int status = pclose(pipe);
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int failedStatus(int status) { return status < 0 ? ECHILD : status; }

std::string homeFolder() { return knownFolder(KnownFolder::Home); }

std::string nssDatabaseFolder() {
    std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/.pki/nssdb";
}

// Where Firefox keeps its profile lists: the classic folder, the XDG one of newer
// releases, and those of the snap and flatpak builds.
std::vector<std::string> firefoxFolders(const std::string& home) {
    std::string config;
    if (sandboxRoot().empty()) {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        if (xdg && *xdg == '/') config = xdg;
    }
    if (config.empty()) config = home + "/.config";
    return {home + "/.mozilla/firefox", config + "/mozilla/firefox", home + "/snap/firefox/common/.mozilla/firefox",
            home + "/.var/app/org.mozilla.firefox/.mozilla/firefox"};
}

std::vector<std::string> firefoxProfiles(const std::string& home) {
    std::vector<std::string> profiles;
    for (const auto& folder : firefoxFolders(home)) {
        for (const char* list : {"/profiles.ini", "/installs.ini"}) {
            std::string text;
            if (!readWholeFile((folder + list).c_str(), &text)) continue;
            for (const auto& profile : firefoxProfileFolders(text, folder)) {
                bool known = false;
                for (const auto& other : profiles) known = known || other == profile;
                // A profile that was listed but never made has nothing to fill.
                if (!known && pathKind(profile.c_str()) == PathKind::Folder) profiles.push_back(profile);
            }
        }
    }
    return profiles;
}

RootStore describeStore(RootStoreKind kind, const std::string& location) {
    RootStore store;
    std::memset(&store, 0, sizeof store);
    store.kind = kind;
    store.sandboxed = !sandboxRoot().empty();
    copyField(store.location, sizeof store.location, location);
    return store;
}

RootStore systemStore() {
    std::string root = sandboxRoot();
    RootStore store = describeStore(RootStoreKind::System, root + kCaSubfolder);
    copyField(store.trustFolder, sizeof store.trustFolder, root + "/etc/ssl/certs");
    copyField(store.confFile, sizeof store.confFile, root + "/etc/ca-certificates.conf");
    copyField(store.certsFolder, sizeof store.certsFolder, root + "/usr/share/ca-certificates");
    return store;
}

std::string nickname(const uint8_t* der, size_t length) {
    std::string name = certificateFileName(der, length);
    return name.substr(0, name.size() - 4);
}

// ---- the system store -------------------------------------------------------------

// The files of the CA folder that hold this certificate.
std::vector<std::string> sameCertificateFiles(const std::string& folder, const std::string& der) {
    std::vector<std::string> names, found;
    if (!listFolder(folder.c_str(), &names)) return found;
    for (const auto& name : names) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".crt") != 0) continue;
        std::string path = folder + "/" + name;
        std::string text, other;
        if (readWholeFile(path.c_str(), &text) && certificateDer(text, &other) && other == der) found.push_back(path);
    }
    return found;
}

bool bundleHolds(const std::string& bundlePath, const std::string& der) {
    std::string bundle;
    if (!readWholeFile(bundlePath.c_str(), &bundle)) return false;
    for (const auto& held : certificatesDer(bundle)) {
        if (held == der) return true;
    }
    return false;
}

// A fresh rebuild also drops the links of roots that left the CA folder.
bool refreshTrustFolder(const RootStore* store, bool fresh, int* errorCode) {
    std::string tool = findTool("update-ca-certificates");
    if (tool.empty()) {
        *errorCode = ENOENT;
        reportFailure("execvp", "update-ca-certificates", ENOENT);
        return false;
    }
    std::string command = shellQuote(tool) + (fresh ? " --fresh" : "");
    if (store->sandboxed) {
        std::string root = sandboxRoot();
        command += " --certsconf " + shellQuote(store->confFile) + " --certsdir " + shellQuote(store->certsFolder) +
                   " --localcertsdir " + shellQuote(root + "/usr/local/share/ca-certificates") +
                   " --etccertsdir " + shellQuote(store->trustFolder) + " --hooksdir " +
                   shellQuote(root + "/etc/ca-certificates/update.d");
    }
    int status = runQuiet(command);
    if (status != 0) {
        *errorCode = failedStatus(status);
        reportFailure("update-ca-certificates", store->trustFolder, *errorCode);
        return false;
    }
    return true;
}

bool openSystemStore(RootStore* store, int* errorCode) {
    errno = 0;
    if (!makeFolders(store->location) || access(store->location, W_OK) != 0) {
        *errorCode = errnoOr(EACCES);
        reportFailure("mkdir", store->location, *errorCode);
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
    return true;
}

std::string systemBundle(const RootStore* store) { return std::string(store->trustFolder) + "/ca-certificates.crt"; }

bool addToSystemStore(RootStore* store, const uint8_t* der, size_t length, int* errorCode) {
    std::string encoded(reinterpret_cast<const char*>(der), length);
    if (!sameCertificateFiles(store->location, encoded).empty() && bundleHolds(systemBundle(store), encoded))
        return true;
    if (sameCertificateFiles(store->location, encoded).empty()) {
        std::string file = std::string(store->location) + "/" + certificateFileName(der, length);
        std::string pem = certificatePem(der, length);
        errno = 0;
        // The system's trust tools and every user's programs read it.
        if (!replaceFileContent(file.c_str(), pem.data(), pem.size(), FileAccess::ReadableByAll)) {
            *errorCode = errnoOr(EIO);
            reportFailure("write", file.c_str(), *errorCode);
            return false;
        }
    }
    return refreshTrustFolder(store, false, errorCode);
}

bool removeFromSystemStore(RootStore* store, const uint8_t* der, size_t length, int* errorCode) {
    std::string encoded(reinterpret_cast<const char*>(der), length);
    std::vector<std::string> files = sameCertificateFiles(store->location, encoded);
    for (const auto& file : files) {
        errno = 0;
        if (!removeFile(file.c_str())) {
            *errorCode = errnoOr(EIO);
            reportFailure("unlink", file.c_str(), *errorCode);
            return false;
        }
    }
    // Our own folder goes with its last root.
    std::vector<std::string> left;
    if (listFolder(store->location, &left) && left.empty()) removeEmptyFolder(store->location);
    if (files.empty() && !bundleHolds(systemBundle(store), encoded)) return true;
    if (!refreshTrustFolder(store, true, errorCode)) return false;
    // The rebuild leaves the old bundle alone when no root at all is left (an empty
    // sandbox store): then the bundle is written without ours here.
    if (!bundleHolds(systemBundle(store), encoded)) return true;
    std::string bundle, kept;
    readWholeFile(systemBundle(store).c_str(), &bundle);
    for (const auto& held : certificatesDer(bundle)) {
        if (held != encoded) kept += certificatePem(reinterpret_cast<const uint8_t*>(held.data()), held.size());
    }
    errno = 0;
    if (!replaceFileContent(systemBundle(store).c_str(), kept.data(), kept.size(), FileAccess::ReadableByAll)) {
        *errorCode = errnoOr(EIO);
        reportFailure("write", systemBundle(store).c_str(), *errorCode);
        return false;
    }
    return true;
}

// ---- NSS databases ------------------------------------------------------------------

std::string databaseArgument(const RootStore* store) { return shellQuote(std::string("sql:") + store->location); }

bool databaseExists(const RootStore* store) {
    return pathKind((std::string(store->location) + "/cert9.db").c_str()) == PathKind::File;
}

bool openDatabase(RootStore* store, int* errorCode) {
    if (findTool("certutil").empty()) {
        *errorCode = ENOENT;
        reportFailure("execvp", "certutil", ENOENT);
        return false;
    }
    // A profile folder is Firefox's: it must be there. The user's database is made
    // when it is first filled.
    if (store->kind == RootStoreKind::BrowserProfile && pathKind(store->location) != PathKind::Folder) {
        *errorCode = ENOENT;
        reportFailure("stat", store->location, ENOENT);
        return false;
    }
    return true;
}

bool createDatabase(RootStore* store, int* errorCode) {
    if (databaseExists(store)) return true;
    errno = 0;
    if (!makeFolders(store->location)) {
        *errorCode = errnoOr(EIO);
        reportFailure("mkdir", store->location, *errorCode);
        return false;
    }
    int status = runQuiet(shellQuote(findTool("certutil")) + " -N -d " + databaseArgument(store) + " --empty-password");
    if (status != 0) {
        *errorCode = failedStatus(status);
        reportFailure("certutil -N", store->location, *errorCode);
        return false;
    }
    return true;
}

// The certificate held under our nickname, trusted to issue server certificates.
bool databaseHolds(const RootStore* store, const uint8_t* der, size_t length) {
    if (!databaseExists(store)) return false;
    std::string certutil = shellQuote(findTool("certutil"));
    std::string name = nickname(der, length);
    std::string pem, table;
    if (runCapture(certutil + " -L -d " + databaseArgument(store) + " -n " + shellQuote(name) + " -a", &pem) != 0)
        return false;
    std::string held;
    if (!certificateDer(pem, &held) || held != std::string(reinterpret_cast<const char*>(der), length)) return false;
    if (runCapture(certutil + " -L -d " + databaseArgument(store), &table) != 0) return false;
    // A table line: the nickname, blanks, then the trust flags "SSL,mail,code".
    size_t at = 0;
    while ((at = table.find(name, at)) != std::string::npos) {
        size_t end = table.find('\n', at);
        std::string line = table.substr(at + name.size(), end == std::string::npos ? std::string::npos : end - at - name.size());
        size_t flags = line.find_first_not_of(' ');
        if (flags != std::string::npos) {
            std::string ssl = line.substr(flags, line.find(',', flags) - flags);
            if (ssl.find('C') != std::string::npos) return true;
        }
        at += name.size();
    }
    return false;
}

bool addToDatabase(RootStore* store, const uint8_t* der, size_t length, int* errorCode) {
    if (databaseHolds(store, der, length)) return true;
    if (!createDatabase(store, errorCode)) return false;
    // certutil reads the certificate from a file: a fresh one of the user's own.
    std::string temp = knownFolder(KnownFolder::UserTemp);
    std::string file = (temp.empty() ? std::string("/tmp") : temp) + "/kestrovan-root-XXXXXX";
    int fd = mkstemp(file.data());
    if (fd < 0) {
        *errorCode = errnoOr(EIO);
        reportFailure("mkstemp", file.c_str(), *errorCode);
        return false;
    }
    std::string pem = certificatePem(der, length);
    bool written = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    int writeError = errno;
    close(fd);
    if (!written) {
        unlink(file.c_str());
        *errorCode = writeError != 0 ? writeError : EIO;
        reportFailure("write", file.c_str(), *errorCode);
        return false;
    }
    int status = runQuiet(shellQuote(findTool("certutil")) + " -A -d " + databaseArgument(store) + " -n " +
                          shellQuote(nickname(der, length)) + " -t 'C,,' -a -i " + shellQuote(file));
    unlink(file.c_str());
    if (status != 0) {
        *errorCode = failedStatus(status);
        reportFailure("certutil -A", store->location, *errorCode);
        return false;
    }
    return true;
}

bool removeFromDatabase(RootStore* store, const uint8_t* der, size_t length, int* errorCode) {
    if (!databaseExists(store)) return true;
    std::string certutil = shellQuote(findTool("certutil"));
    std::string name = shellQuote(nickname(der, length));
    std::string unused;
    // Nothing under our nickname: nothing to take out.
    if (runCapture(certutil + " -L -d " + databaseArgument(store) + " -n " + name, &unused) != 0) return true;
    int status = runQuiet(certutil + " -D -d " + databaseArgument(store) + " -n " + name);
    if (status != 0) {
        *errorCode = failedStatus(status);
        reportFailure("certutil -D", store->location, *errorCode);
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

const char* rootStoreKindName(RootStoreKind kind) {
    switch (kind) {
    case RootStoreKind::System: return "system store";
    case RootStoreKind::UserDatabase: return "user database";
    case RootStoreKind::BrowserProfile: return "Firefox profile";
    }
    return "store";
}

std::vector<RootStore> rootStoresOfUser() {
    std::vector<RootStore> stores{systemStore()};
    if (sandboxRoot().empty() && geteuid() == 0) return stores;
    std::string home = homeFolder();
    if (home.empty()) return stores;
    stores.push_back(describeStore(RootStoreKind::UserDatabase, nssDatabaseFolder()));
    for (const auto& profile : firefoxProfiles(home)) stores.push_back(describeStore(RootStoreKind::BrowserProfile, profile));
    return stores;
}

bool rootStoreOpen(RootStore* store, int* errorCode) {
    int unused = 0;
    if (!errorCode) errorCode = &unused;
    if (!store) {
        *errorCode = EINVAL;
        return false;
    }
    store->open = false;
    bool ready = store->kind == RootStoreKind::System ? openSystemStore(store, errorCode) : openDatabase(store, errorCode);
    store->open = ready;
    return ready;
}

bool rootStoreAdd(RootStore* store, const uint8_t* der, size_t length, int* errorCode) {
    int unused = 0;
    if (!errorCode) errorCode = &unused;
    if (!store || !store->open || !der || length == 0) {
        *errorCode = EINVAL;
        return false;
    }
    return store->kind == RootStoreKind::System ? addToSystemStore(store, der, length, errorCode)
                                                : addToDatabase(store, der, length, errorCode);
}

bool rootStoreRemove(RootStore* store, const uint8_t* der, size_t length, int* errorCode) {
    int unused = 0;
    if (!errorCode) errorCode = &unused;
    if (!store || !store->open || !der || length == 0) {
        *errorCode = EINVAL;
        return false;
    }
    return store->kind == RootStoreKind::System ? removeFromSystemStore(store, der, length, errorCode)
                                                : removeFromDatabase(store, der, length, errorCode);
}

bool rootStoreHolds(const RootStore* store, const uint8_t* der, size_t length) {
    if (!store || !der || length == 0) return false;
    if (store->kind == RootStoreKind::System)
        return bundleHolds(systemBundle(store), std::string(reinterpret_cast<const char*>(der), length));
    return !findTool("certutil").empty() && databaseHolds(store, der, length);
}

void rootStoreClose(RootStore* store) {
    if (store) store->open = false;
}

}  // namespace platform
