// Files and folders of this user alone: the checks every write of the programs passes.
#include "platform/posix/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace platform {
namespace posix {

namespace {

void closeKeepingErrno(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

// Refusals name what was refused and why, as the failure sink's subject.
int refuse(const std::string& path, const char* why, int code) {
    std::string subject = path;
    subject.append(": ").append(why);
    reportFailure("refuse", subject.c_str(), code);
    errno = code;
    return -1;
}

}  // namespace

bool isOwnStat(const struct stat& st) { return st.st_uid == geteuid(); }

bool isSafeFolderStat(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != geteuid() && st.st_uid != 0) return false;
    // Anybody but the owner able to add, remove or rename entries could plant one.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void splitPath(const std::string& path, std::string* folder, std::string* name) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        folder->assign(1, '.');
        name->assign(path);
    } else {
        folder->assign(path, 0, slash == 0 ? 1 : slash);
        name->assign(path, slash + 1, std::string::npos);
    }
}

int openSafeFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    if (!isSafeFolderStat(st)) {
        ::close(fd);
        return refuse(folder, "folder open to other users", EPERM);
    }
    return fd;
}

int openPrivateDescriptor(const std::string& path, int flags, Creation creation, mode_t mode) {
    std::string folder, name;
    splitPath(path, &folder, &name);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    int dir = openSafeFolder(folder);
    if (dir < 0) return -1;
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_NONBLOCK keeps a planted FIFO from blocking the open; on the plain file that is
    // all we keep it changes nothing.
    const int base = (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        if (creation != Creation::Exclusive) {
            fd = ::openat(dir, name.c_str(), base);
            if (fd >= 0) break;
            if (errno == ELOOP) {
                ::close(dir);
                return refuse(path, "symbolic link", ELOOP);
            }
            if (errno != ENOENT || creation == Creation::Never) {
                closeKeepingErrno(dir);
                return -1;
            }
        }
        fd = ::openat(dir, name.c_str(), base | O_CREAT | O_EXCL, mode);
        if (fd >= 0) break;
        // Someone made it between the two opens: look at what is there now.
        if (errno != EEXIST || creation == Creation::Exclusive) {
            int code = errno;
            ::close(dir);
            if (code == EEXIST) return refuse(path, "exists already", EEXIST);
            errno = code;
            return -1;
        }
    }
    ::close(dir);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(path, "not a plain file", EPERM);
    }
    if (!isOwnStat(st)) {
        ::close(fd);
        return refuse(path, "belongs to another user", EPERM);
    }
    // A second name could make a write here land in a file somewhere else.
    if (st.st_nlink != 1) {
        ::close(fd);
        return refuse(path, "has other names", EPERM);
    }
    if (truncate && st.st_size != 0 && ftruncate(fd, 0) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    return fd;
}

bool ensurePrivateFolder(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        reportFailure("mkdir", path.c_str(), errno);
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) refuse(path, "not a folder of ours", errno);
        else reportFailure("open", path.c_str(), errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (ok && !isOwnStat(st)) {
        refuse(path, "belongs to another user", EPERM);
        ok = false;
    }
    if (ok && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(path, "folder open to other users", EPERM);
        ok = false;
    }
    // Others could only look in: nothing of theirs can be inside, so closing it is safe.
    if (ok && (st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 07700) != 0) {
        reportFailure("fchmod", path.c_str(), errno);
        ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace posix
}  // namespace platform
