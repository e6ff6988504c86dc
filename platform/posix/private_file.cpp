// Files and folders of this user alone: the checks every write of the programs passes.
#include "platform/posix/private_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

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

// The account database's entries, read with a buffer that grows as an entry needs.
bool lookUpAccount(uid_t uid, std::string* name, gid_t* primary) {
    std::vector<char> buffer(1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || !found || !found->pw_name) return false;
        name->assign(found->pw_name);
        *primary = found->pw_gid;
        return true;
    }
}

bool lookUpGroup(gid_t gid, std::string* name, std::vector<std::string>* members) {
    std::vector<char> buffer(1024);
    for (;;) {
        group entry{};
        group* found = nullptr;
        int rc = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || !found || !found->gr_name) return false;
        name->assign(found->gr_name);
        members->clear();
        for (char** member = found->gr_mem; member && *member; ++member) members->emplace_back(*member);
        return true;
    }
}

// Whether an account other than the owner has the group as its primary one: its members
// need not be listed in the group's entry. The walk of the accounts shares one position
// with every other walk of the process, hence the lock.
std::mutex accountWalkLock;
bool primaryOfAnother(gid_t gid, uid_t owner) {
    std::lock_guard<std::mutex> guard(accountWalkLock);
    std::vector<char> buffer(4096);
    bool found = false;
    setpwent();
    for (;;) {
        passwd entry{};
        passwd* next = nullptr;
        int rc = getpwent_r(&entry, buffer.data(), buffer.size(), &next);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || !next) break;
        if (next->pw_gid == gid && next->pw_uid != owner) {
            found = true;
            break;
        }
    }
    endpwent();
    return found;
}

GroupFacts groupFacts(uid_t owner, gid_t gid) {
    GroupFacts facts;
    std::vector<std::string> members;
    if (!lookUpAccount(owner, &facts.ownerName, &facts.ownerPrimaryGroup)) facts.ownerName.clear();
    if (!lookUpGroup(gid, &facts.groupName, &members)) facts.groupName.clear();
    for (const std::string& member : members)
        if (member != facts.ownerName) facts.othersListed = true;
    facts.primaryOfAnother = primaryOfAnother(gid, owner);
    return facts;
}

// Answers for a group-writable file are kept a little while: a log written line by line
// into such a folder would otherwise walk the account database for every line.
struct GroupAnswer {
    uid_t owner;
    gid_t group;
    bool open;
    long long atMs;
};
std::mutex groupAnswersLock;
GroupAnswer groupAnswers[8];
size_t groupAnswersNext = 0;
constexpr long long kGroupAnswerLifeMs = 5000;

long long monotonicNowMs() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool groupWriteOpensToOthers(uid_t owner, gid_t gid) {
    long long now = monotonicNowMs();
    {
        std::lock_guard<std::mutex> guard(groupAnswersLock);
        for (const GroupAnswer& answer : groupAnswers)
            if (answer.atMs != 0 && answer.owner == owner && answer.group == gid && now - answer.atMs < kGroupAnswerLifeMs)
                return answer.open;
    }
    bool open = othersCanWrite(S_IWGRP, owner, gid, groupFacts(owner, gid));
    std::lock_guard<std::mutex> guard(groupAnswersLock);
    groupAnswers[groupAnswersNext++ % (sizeof groupAnswers / sizeof groupAnswers[0])] = {owner, gid, open, now};
    return open;
}

}  // namespace

bool othersCanWrite(mode_t mode, uid_t owner, gid_t group, const GroupFacts& facts) {
    if ((mode & S_IWOTH) != 0) return true;
    if ((mode & S_IWGRP) == 0) return false;
    if (owner == 0) return true;
    bool userPrivate = !facts.groupName.empty() && facts.groupName == facts.ownerName &&
                       facts.ownerPrimaryGroup == group && !facts.othersListed && !facts.primaryOfAnother;
    return !userPrivate;
}

bool othersCanWrite(const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0) return true;
    if ((st.st_mode & S_IWGRP) == 0) return false;
    if (st.st_uid == 0) return true;
    return groupWriteOpensToOthers(st.st_uid, st.st_gid);
}

bool privateGroupOf(uid_t owner, gid_t* group) {
    std::string name;
    gid_t primary = 0;
    if (!group || owner == 0 || !lookUpAccount(owner, &name, &primary)) return false;
    if (groupWriteOpensToOthers(owner, primary)) return false;
    *group = primary;
    return true;
}

bool isOwnStat(const struct stat& st) { return st.st_uid == geteuid(); }

bool isSafeFolderStat(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != geteuid() && st.st_uid != 0) return false;
    // Anybody but the owner able to add, remove or rename entries could plant one.
    return !othersCanWrite(st);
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
    if (ok && othersCanWrite(st)) {
        refuse(path, "folder open to other users", EPERM);
        ok = false;
    }
    // Others could only look in (or only our own group could write): nothing of theirs
    // can be inside, so closing it is safe.
    if (ok && (st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 07700) != 0) {
        reportFailure("fchmod", path.c_str(), errno);
        ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace posix
}  // namespace platform
