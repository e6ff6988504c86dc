#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/fs.h"
#include "platform/names.h"
#include "platform/posix/private_file.h"

namespace platform {

namespace {

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string();
}

std::string stripTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// An environment folder counts only as an absolute path.
std::string envFolder(const char* name) {
    std::string value = stripTrailingSeparators(envText(name));
    return !value.empty() && value[0] == '/' ? value : std::string();
}

bool isWritableFolder(const std::string& path) {
    return pathKind(path.c_str()) == PathKind::Folder && access(path.c_str(), W_OK) == 0;
}

std::string accountHome() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return stripTrailingSeparators(found->pw_dir);
    return {};
}

std::string homeFolder() {
    std::string home = envFolder("HOME");
    return home.empty() ? accountHome() : home;
}

bool isOwnFolder(const std::string& path, bool closed) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    return closed ? (st.st_mode & 077) == 0 : !posix::othersCanWrite(st);
}

// The user's runtime folder, the same answer for every program of the user: the session's
// own folder when it really is this user's private one, the login manager's folder for the
// uid when that is, and otherwise a folder of our own in the home folder (HOME when it is
// the user's own folder, else the account's). Never a folder that other users could have
// made first.
std::string runtimeBase() {
    std::string session = envFolder("XDG_RUNTIME_DIR");
    if (isOwnFolder(session, true)) return session + "/kestrovan";
    std::string perUid = "/run/user/" + std::to_string(geteuid());
    if (isOwnFolder(perUid, true)) return perUid + "/kestrovan";
    std::string home = envFolder("HOME");
    if (!isOwnFolder(home, false)) home = accountHome();
    if (!isOwnFolder(home, false)) return {};
    std::string folder = home + "/.cache/kestrovan/run";
    return makeFolders(folder.c_str()) ? folder : std::string();
}

std::string stateHome() {
    std::string state = envFolder("XDG_STATE_HOME");
    if (!state.empty()) return state;
    std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/.local/state";
}

std::string cacheHome() {
    std::string cache = envFolder("XDG_CACHE_HOME");
    if (!cache.empty()) return cache;
    std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/.cache";
}

// One entry of ~/.config/user-dirs.dirs: XDG_<KEY>_DIR="$HOME/..." or an absolute path
// in quotes, with backslash escapes; the file counts only when it can be trusted.
std::string userDirsEntry(const char* key, const std::string& home) {
    std::string config = envFolder("XDG_CONFIG_HOME");
    if (config.empty()) config = home + "/.config";
    std::string text;
    if (!readTrustedFile((config + "/user-dirs.dirs").c_str(), &text)) return {};
    std::string wanted = std::string("XDG_") + key + "_DIR";
    std::string result;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line.compare(p, wanted.size(), wanted) != 0) continue;
        p = line.find_first_not_of(" \t", p + wanted.size());
        if (p == std::string::npos || line[p] != '=') continue;
        p = line.find_first_not_of(" \t", p + 1);
        if (p == std::string::npos || line[p] != '"') continue;
        ++p;
        std::string value;
        bool relative = false;
        if (line.compare(p, 5, "$HOME") == 0 && (line[p + 5] == '/' || line[p + 5] == '"')) {
            relative = true;
            p += 5;
        } else if (line[p] != '/') {
            continue;
        }
        bool closed = false;
        for (; p < line.size(); ++p) {
            if (line[p] == '"') {
                closed = true;
                break;
            }
            if (line[p] == '\\' && p + 1 < line.size()) ++p;
            value += line[p];
        }
        if (!closed) continue;
        // The last definition wins, as when the file is read by a shell.
        result = stripTrailingSeparators(relative ? home + value : value);
    }
    return result;
}

std::string userFolder(const char* key, const char* fallbackName) {
    std::string home = homeFolder();
    if (home.empty()) return {};
    std::string entry = userDirsEntry(key, home);
    return entry.empty() ? home + "/" + fallbackName : entry;
}

std::string unsandboxedFolder(KnownFolder folder) {
    switch (folder) {
    case KnownFolder::CommonAppData:
        if (isWritableFolder("/var/lib")) return "/var/lib";
        return stateHome();
    case KnownFolder::Windows:
        return "/etc";
    case KnownFolder::System:
        if (pathKind("/usr/lib/x86_64-linux-gnu") == PathKind::Folder) return "/usr/lib/x86_64-linux-gnu";
        return "/usr/lib";
    case KnownFolder::UserTemp: {
        // TMPDIR only when it is the user's own folder that nobody else can write.
        std::string tmp = envFolder("TMPDIR");
        if (isOwnFolder(tmp, false)) return tmp;
        std::string cache = cacheHome();
        if (cache.empty()) return {};
        std::string own = cache + "/kestrovan/Temp";
        return makeFolders(own.c_str()) && posix::ensurePrivateFolder(own) ? own : std::string();
    }
    case KnownFolder::Desktop:
        return userFolder("DESKTOP", "Desktop");
    case KnownFolder::Documents:
        return userFolder("DOCUMENTS", "Documents");
    case KnownFolder::Home:
        return homeFolder();
    case KnownFolder::DriveTmp: {
        std::string state = stateHome();
        return state.empty() ? std::string() : state + "/kestrovan/tmp";
    }
    case KnownFolder::Runtime:
        return runtimeBase();
    }
    return {};
}

std::string sandboxedFolder(const std::string& root, KnownFolder folder) {
    std::string user = root + "/Users/" + objectFileName(userName().c_str());
    switch (folder) {
    case KnownFolder::CommonAppData: return root + "/ProgramData";
    case KnownFolder::Windows: return root + "/Windows";
    case KnownFolder::System: return root + "/System";
    case KnownFolder::UserTemp: return user + "/Temp";
    case KnownFolder::Desktop: return user + "/Desktop";
    case KnownFolder::Documents: return user + "/Documents";
    case KnownFolder::Home: return user;
    case KnownFolder::DriveTmp: return root + "/tmp";
    case KnownFolder::Runtime: return root + "/run";
    }
    return {};
}

}  // namespace

std::string sandboxRoot() { return stripTrailingSeparators(envText("TARVIK_ROOT")); }

std::string sandboxRealRoot() {
    std::string root = sandboxRoot();
    if (root.empty()) return root;
    char resolved[PATH_MAX];
    return realpath(root.c_str(), resolved) ? std::string(resolved) : root;
}

std::string userName() {
    static std::mutex lock;
    static uid_t cachedUid = static_cast<uid_t>(-1);
    static std::string cachedName;
    uid_t uid = geteuid();
    std::lock_guard<std::mutex> guard(lock);
    if (uid == cachedUid && !cachedName.empty()) return cachedName;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    std::string name;
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name && *found->pw_name) {
        name = found->pw_name;
    } else {
        name = envText("USER");
        if (name.empty()) name = std::to_string(uid);
    }
    cachedUid = uid;
    cachedName = name;
    return name;
}

std::string knownFolder(KnownFolder folder) {
    std::string root = sandboxRoot();
    std::string path = stripTrailingSeparators(root.empty() ? unsandboxedFolder(folder)
                                                            : sandboxedFolder(root, folder));
    if (path.empty()) return {};
    if (folder == KnownFolder::DriveTmp) return path;
    if (folder == KnownFolder::Runtime) {
        // Everybody else kept out: this is where the named objects of the session live.
        if (!root.empty() && pathKind(path.c_str()) == PathKind::Missing) makeFolders(path.c_str());
        return posix::ensurePrivateFolder(path) ? path : std::string();
    }
    if (pathKind(path.c_str()) != PathKind::Folder && !makeFolders(path.c_str())) return {};
    return path;
}

namespace {

// Object folders once checked, by what chose them: a lock taken every second (a
// watchdog's look at the monitor, say) need not check its folders every time. Fixed
// records and no heap: a library that carries this layer leaves nothing behind when it
// is unloaded, and threads that still run at exit find them in place.
struct CheckedFolder {
    char choice[2048];
    char folder[1024];
};
std::mutex checkedLock;
CheckedFolder checkedFolders[8];
size_t checkedNext = 0;

std::string folderChoice(const char* kind, bool global) {
    std::string choice = kind;
    choice += global ? "|G|" : "|U|";
    for (const char* name : {"TARVIK_ROOT", "XDG_RUNTIME_DIR", "HOME"}) choice += envText(name) + "|";
    choice += std::to_string(geteuid());
    return choice;
}

std::string checkedFolder(const std::string& choice) {
    std::lock_guard<std::mutex> guard(checkedLock);
    for (CheckedFolder& checked : checkedFolders) {
        if (choice != checked.choice) continue;
        // Still there as a folder: it was ours and closed when checked, and only we (or
        // root) could have changed that since.
        struct stat st {};
        if (lstat(checked.folder, &st) == 0 && S_ISDIR(st.st_mode)) return checked.folder;
        checked.choice[0] = '\0';
    }
    return {};
}

void rememberFolder(const std::string& choice, const std::string& folder) {
    if (choice.size() >= sizeof checkedFolders[0].choice || folder.size() >= sizeof checkedFolders[0].folder) return;
    std::lock_guard<std::mutex> guard(checkedLock);
    CheckedFolder& slot = checkedFolders[checkedNext++ % (sizeof checkedFolders / sizeof checkedFolders[0])];
    std::memcpy(slot.choice, choice.c_str(), choice.size() + 1);
    std::memcpy(slot.folder, folder.c_str(), folder.size() + 1);
}

}  // namespace

std::string objectFolder(const char* kind, bool global) {
    std::string choice = folderChoice(kind, global);
    std::string known = checkedFolder(choice);
    if (!known.empty()) return known;
    // Machine-wide names stay apart from per-user ones, but live with the user's own
    // objects: a lock or event shared with other users would let them act on ours.
    std::string base = knownFolder(KnownFolder::Runtime);
    if (base.empty()) return {};
    if (global) {
        base += "/Global";
        if (!posix::ensurePrivateFolder(base)) return {};
    }
    std::string folder = base + "/" + kind;
    if (!posix::ensurePrivateFolder(folder)) return {};
    rememberFolder(choice, folder);
    return folder;
}

}  // namespace platform
