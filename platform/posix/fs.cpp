#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/error.h"
#include "platform/posix/private_file.h"
#include "platform/random.h"
#include "platform/resolve.h"
#include "platform/syscalls.h"

namespace platform {

namespace {

bool writeAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        long n = sysCalls().write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void closeKeepingErrno(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

PathKind pathKind(const char* path) {
    if (!path || !*path) return PathKind::Missing;
    struct stat st {};
    if (stat(path, &st) != 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? PathKind::Missing : PathKind::Unreadable;
    }
    if (S_ISREG(st.st_mode)) return PathKind::File;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    return PathKind::Other;
}

bool isHiddenName(const char* path) {
    if (!path) return false;
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    return base[0] == '.';
}

bool fileSize(const char* path, int64_t* size) {
    if (!path || !size) return false;
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<int64_t>(st.st_size);
    return true;
}

bool makeFolders(const char* path) {
    if (!path || !*path) return false;
    std::string whole(path);
    while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = whole.find('/', pos + 1);
        std::string partial = whole.substr(0, pos);
        if (partial.empty() || partial == "/") continue;
        struct stat st {};
        if (stat(partial.c_str(), &st) == 0) continue;
        if (errno != ENOENT) {
            reportFailure("stat", partial.c_str(), errno);
            return false;
        }
        std::string folder, name;
        posix::splitPath(partial, &folder, &name);
        int dir = posix::openSafeFolder(folder);
        if (dir < 0) {
            reportFailure("open", folder.c_str(), errno);
            return false;
        }
        int made = mkdirat(dir, name.c_str(), 0700);
        int code = errno;
        ::close(dir);
        if (made != 0 && code != EEXIST) {
            reportFailure("mkdir", partial.c_str(), code);
            return false;
        }
    }
    // What is there now must be a folder only this user (or root) can change; a link in
    // its place counts only when the folder holding the link is such a folder too.
    struct stat link {};
    if (lstat(whole.c_str(), &link) != 0) return false;
    if (S_ISLNK(link.st_mode)) {
        std::string folder, name;
        posix::splitPath(whole, &folder, &name);
        int dir = posix::openSafeFolder(folder);
        if (dir < 0) return false;
        ::close(dir);
    }
    int dir = posix::openSafeFolder(whole);
    if (dir < 0) return false;
    ::close(dir);
    return true;
}

bool removeFile(const char* path) { return path && sysCalls().unlink(path) == 0; }

bool removeEmptyFolder(const char* path) { return path && sysCalls().rmdir(path) == 0; }

bool removeTree(const char* path) {
    if (!path || !*path) return false;
    struct stat st {};
    if (lstat(path, &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return sysCalls().unlink(path) == 0;
    std::vector<std::string> names;
    if (!listFolder(path, &names)) return false;
    bool ok = true;
    for (const auto& name : names) {
        std::string child = std::string(path) + "/" + name;
        if (!removeTree(child.c_str())) ok = false;
    }
    return sysCalls().rmdir(path) == 0 && ok;
}

namespace {
std::string partName(const char* path) {
    uint32_t tag = 0;
    randomFill(&tag, sizeof tag);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", tag);
    return std::string(path) + suffix;
}
}  // namespace

namespace {

// Writes the content into a new private file beside the target and renames it over the
// target; the target, when there, must be a file of ours (its mode is kept).
bool replaceWith(const char* to, int in, const void* data, size_t length, mode_t newMode) {
    struct stat old {};
    mode_t mode = newMode;
    if (lstat(to, &old) == 0) {
        if (S_ISREG(old.st_mode) && !posix::isOwnStat(old)) {
            reportFailure("refuse", (std::string(to) + ": belongs to another user").c_str(), EPERM);
            return false;
        }
        if (S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
    }
    std::string temp = partName(to);
    int out = posix::openPrivateDescriptor(temp, O_WRONLY, posix::Creation::Exclusive, mode & 0777);
    if (out < 0) {
        reportFailure("open", temp.c_str(), errno);
        return false;
    }
    // The creation mode passed through the umask; the new file gets the kept mode exactly.
    fchmod(out, mode & 0777);
    bool ok = true;
    if (in >= 0) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) { ok = false; break; }
            if (n == 0) break;
            if (!writeAll(out, buffer, static_cast<size_t>(n))) { ok = false; break; }
        }
        // What was copied may be a secret (a card's key): no copy stays on the stack.
        explicit_bzero(buffer, sizeof buffer);
    } else {
        ok = writeAll(out, data, length);
    }
    if (::close(out) != 0) ok = false;
    if (ok && sysCalls().rename(temp.c_str(), to) == 0) return true;
    reportFailure(ok ? "rename" : "write", to, errno);
    sysCalls().unlink(temp.c_str());
    return false;
}

}  // namespace

bool copyFile(const char* from, const char* to) {
    if (!from || !to) return false;
    int in = sysCalls().open(from, O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) {
        reportFailure("open", from, errno);
        return false;
    }
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        closeKeepingErrno(in);
        return false;
    }
    // Written beside the target and renamed over it: a library still mapped from the old
    // file is never truncated under its user, and a failed copy leaves the target as it was.
    bool ok = replaceWith(to, in, nullptr, 0, st.st_mode & 0700);
    ::close(in);
    return ok;
}

bool renamePath(const char* from, const char* to) { return from && to && sysCalls().rename(from, to) == 0; }

bool createEmptyFile(const char* path) {
    if (!path) return false;
    int fd = posix::openPrivateDescriptor(path, O_WRONLY | O_TRUNC, posix::Creation::IfMissing, 0600);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

bool listFolder(const char* path, std::vector<std::string>* names) {
    if (!path || !names) return false;
    DIR* dir = opendir(path);
    if (!dir) return false;
    names->clear();
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names->emplace_back(entry->d_name);
    }
    closedir(dir);
    return true;
}

int deleteMatching(const char* folder, const char* pattern) {
    if (!folder || !pattern) return -1;
    std::vector<std::string> names;
    if (!listFolder(folder, &names)) return -1;
    int deleted = 0;
    for (const auto& name : names) {
        // No FNM_PERIOD: hidden files match "*" too, as the hidden-attribute pass intends.
        if (fnmatch(pattern, name.c_str(), 0) != 0) continue;
        std::string path = std::string(folder) + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (sysCalls().unlink(path.c_str()) == 0) ++deleted;
    }
    return deleted;
}

namespace {

// Reads the open file to its end and closes it.
bool readToEnd(int fd, std::string* content) {
    content->clear();
    char buffer[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { ok = false; break; }
        if (n == 0) break;
        content->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool readWholeFile(const char* path, std::string* content) {
    if (!path || !content) return false;
    int fd = sysCalls().open(path, O_RDONLY | O_CLOEXEC, 0);
    return fd >= 0 && readToEnd(fd, content);
}

bool replaceFileContent(const char* path, const void* data, size_t length, FileAccess access) {
    if (!path || (!data && length)) return false;
    return replaceWith(path, -1, data, length, access == FileAccess::ReadableByAll ? 0644 : 0600);
}

std::FILE* openPrivateFile(const char* path, WriteMode mode) {
    if (!path || !*path) return nullptr;
    int flags = O_WRONLY;
    posix::Creation creation = posix::Creation::IfMissing;
    const char* how = "wb";
    switch (mode) {
    case WriteMode::Append: flags = O_WRONLY | O_APPEND; how = "ab"; break;
    case WriteMode::Replace: flags = O_WRONLY | O_TRUNC; break;
    case WriteMode::Update: flags = O_RDWR; how = "r+b"; break;
    case WriteMode::CreateNew: creation = posix::Creation::Exclusive; break;
    }
    int fd = posix::openPrivateDescriptor(path, flags, creation, 0600);
    if (fd < 0) {
        if (errno != EPERM && errno != ELOOP && errno != EEXIST) reportFailure("open", path, errno);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, how);
    if (!file) closeKeepingErrno(fd);
    return file;
}

namespace {

// The folder a configuration file is named in: nobody but its owner may change it.
bool namedInSafeFolder(const char* path) {
    std::string folder, name;
    posix::splitPath(path, &folder, &name);
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && posix::isSafeFolderStat(st);
}

bool isTrustedFileStat(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) && !posix::othersCanWrite(st);
}

FileOwner ownerOf(const struct stat& st) {
    return st.st_uid == 0 ? FileOwner::Root : st.st_uid == geteuid() ? FileOwner::User : FileOwner::Other;
}

int openTrustedDescriptor(const char* path, LinkRule links, FileOwner* owner) {
    if (!path || !*path || !namedInSafeFolder(path)) return -1;
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == LinkRule::Refuse ? O_NOFOLLOW : 0);
    int fd = ::open(path, flags);
    if (fd < 0) {
        if (errno == ELOOP && links == LinkRule::Refuse)
            reportFailure("refuse", (std::string(path) + ": symbolic link").c_str(), ELOOP);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !isTrustedFileStat(st)) {
        if (errno != ENOENT) reportFailure("refuse", (std::string(path) + ": not a trusted file").c_str(), EPERM);
        ::close(fd);
        return -1;
    }
    if (owner) *owner = ownerOf(st);
    int status = fcntl(fd, F_GETFL);
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

}  // namespace

bool isTrustedFile(const char* path) {
    if (!path || !*path || !namedInSafeFolder(path)) return false;
    struct stat st {};
    return stat(path, &st) == 0 && isTrustedFileStat(st);
}

std::FILE* openTrustedFile(const char* path) {
    int fd = openTrustedDescriptor(path, LinkRule::Follow, nullptr);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "rb");
    if (!file) ::close(fd);
    return file;
}

bool readTrustedFile(const char* path, std::string* content, FileOwner* owner, LinkRule links) {
    if (!content) return false;
    int fd = openTrustedDescriptor(path, links, owner);
    return fd >= 0 && readToEnd(fd, content);
}

bool whoCanChange(const char* path, FileOwner* who) {
    if (!path || *path != '/' || !who || resolvedPath(path) != path) return false;
    std::string at(path);
    FileOwner most = FileOwner::Root;
    for (bool leaf = true;; leaf = false) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) return false;
        // A link here means the chain changed since the path was resolved. In a sticky
        // folder of root's or this user's (/tmp) others may add names but cannot move or
        // remove one of root's or this user's, whose owner the step below already counted.
        bool stickyAbove = !leaf && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && ownerOf(st) != FileOwner::Other;
        bool othersChange = posix::othersCanWrite(st) && !stickyAbove;
        FileOwner owner = S_ISLNK(st.st_mode) || othersChange ? FileOwner::Other : ownerOf(st);
        if (owner > most) most = owner;
        if (at == "/") break;
        size_t slash = at.rfind('/');
        at.resize(slash == 0 ? 1 : slash);
    }
    *who = most;
    return true;
}

std::string executablePath() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    buffer[n] = '\0';
    return buffer;
}

}  // namespace platform
