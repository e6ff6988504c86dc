// Named mutexes as open-file-description locks on a private lock file. Each handle keeps
// its own descriptor, so each is a separate owner (two handles of one process exclude
// each other) and the kernel drops the lock when its holder dies. A wait without a limit
// sleeps in the lock call itself; a timed wait sleeps on an inotify watch of the lock
// file, which every release (and every close by a holder, death included) touches.
#include "platform/mutex.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/names.h"
#include "platform/posix/private_file.h"

namespace platform {

namespace {

constexpr int kFallbackPollMs = 3;  // only when no inotify watch can be had

int descriptor(const NamedMutex* mutex) { return static_cast<int>(mutex->file); }

struct flock lockRecord(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return lock;
}

// True when the lock was taken (or dropped); false with errno set otherwise.
bool setLock(int fd, short type, bool wait) {
    struct flock lock = lockRecord(type);
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool isContention(int code) { return code == EAGAIN || code == EACCES; }

// Wakes the timed waiters: a write to the lock file is what their watch reports.
// Every acquisition in a folder of lock files adds one to a counter that the processes of
// the user share in memory: a poller that found a lock free looks again only once the
// counter moved, and sleeps on the counter's low word (a futex keyed by the file, so it
// reaches across processes) until it does. Each handle maps the counter of its folder
// while it is open.
uint64_t* mapActivity(const std::string& folder) {
    // A leading dot: no object's file name can be this one.
    std::string path = folder + "/.activity";
    int fd = posix::openPrivateDescriptor(path, O_RDWR, posix::Creation::IfMissing, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* mapped = MAP_FAILED;
    if (fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(uint64_t)) ||
                                ftruncate(fd, sizeof(uint64_t)) == 0))
        mapped = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<uint64_t*>(mapped);
}

uint64_t* activityOf(const NamedMutex* mutex) { return reinterpret_cast<uint64_t*>(mutex->activity); }

// The low 32 bits of the counter, which every acquisition changes (the word a futex takes).
uint32_t* lowWord(uint64_t* counter) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the low word comes first");
    return reinterpret_cast<uint32_t*>(counter);
}

void countAcquisition(const NamedMutex* mutex) {
    uint64_t* counter = activityOf(mutex);
    if (!counter) return;
    __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, lowWord(counter), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void announceRelease(int fd) {
    static const char kMark = 0;
    ssize_t written = pwrite(fd, &kMark, 1, 0);
    (void)written;
}

void unlock(NamedMutex* mutex) {
    setLock(descriptor(mutex), F_UNLCK, false);
    announceRelease(descriptor(mutex));
}

// A watch of the open lock file itself (through /proc/self/fd, so a file put in its
// place under the same name cannot stand in for it); -1 when none can be had.
int watchFile(int fd) {
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return -1;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (inotify_add_watch(watch, self, IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
        ::close(watch);
        return -1;
    }
    return watch;
}

void drain(int watch) {
    alignas(inotify_event) char buffer[4096];
    while (read(watch, buffer, sizeof buffer) > 0) {
    }
}

WaitResult timedWait(NamedMutex* mutex, int timeoutMs) {
    const int fd = descriptor(mutex);
    const int64_t deadline = monotonicMs() + timeoutMs;
    // Watched before the first try, so a release between a try and the sleep still wakes it.
    int watch = watchFile(fd);
    WaitResult result = WaitResult::Timeout;
    for (;;) {
        if (setLock(fd, F_WRLCK, false)) {
            result = WaitResult::Acquired;
            break;
        }
        if (!isContention(errno)) {
            reportFailure("fcntl", mutex->path, errno);
            result = WaitResult::Failed;
            break;
        }
        int64_t left = deadline - monotonicMs();
        if (left <= 0) break;
        if (watch >= 0) {
            pollfd ready{watch, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left)) > 0) drain(watch);
        } else {
            sleepMs(left < kFallbackPollMs ? static_cast<int>(left) : kFallbackPollMs);
        }
    }
    if (watch >= 0) ::close(watch);
    return result;
}

}  // namespace

bool mutexOpen(NamedMutex* mutex, const char* name) {
    if (!mutex) return false;
    std::memset(mutex, 0, sizeof *mutex);
    mutex->file = -1;
    if (!name || std::strlen(name) >= sizeof mutex->name) return false;
    const char* rest = nullptr;
    bool global = isGlobalName(name, &rest);
    std::string file = objectFileName(rest);
    if (file.empty()) return false;
    std::string folder = objectFolder("mutex", global);
    if (folder.empty()) return false;
    std::string path = folder + "/" + file + ".lock";
    if (path.size() >= sizeof mutex->path) return false;
    int fd = posix::openPrivateDescriptor(path, O_RDWR, posix::Creation::IfMissing, 0600);
    if (fd < 0) {
        reportFailure("open", path.c_str(), errno);
        return false;
    }
    std::snprintf(mutex->name, sizeof mutex->name, "%s", name);
    std::snprintf(mutex->path, sizeof mutex->path, "%s", path.c_str());
    mutex->file = fd;
    mutex->activity = reinterpret_cast<int64_t>(mapActivity(folder));
    mutex->open = true;
    return true;
}

WaitResult mutexWait(NamedMutex* mutex, int timeoutMs) {
    if (!mutex || !mutex->open) return WaitResult::Failed;
    if (mutex->depth > 0) {
        ++mutex->depth;
        return WaitResult::Acquired;
    }
    WaitResult result;
    if (timeoutMs < 0) {
        result = setLock(descriptor(mutex), F_WRLCK, true) ? WaitResult::Acquired : WaitResult::Failed;
        if (result == WaitResult::Failed) reportFailure("fcntl", mutex->path, errno);
    } else if (setLock(descriptor(mutex), F_WRLCK, false)) {
        result = WaitResult::Acquired;
    } else if (!isContention(errno)) {
        reportFailure("fcntl", mutex->path, errno);
        result = WaitResult::Failed;
    } else {
        result = timeoutMs == 0 ? WaitResult::Timeout : timedWait(mutex, timeoutMs);
    }
    if (result == WaitResult::Acquired) {
        mutex->depth = 1;
        countAcquisition(mutex);
    }
    return result;
}

MutexState mutexProbe(NamedMutex* mutex) {
    if (!mutex || !mutex->open) return MutexState::Failed;
    // Read before the look: an acquisition after this read shows at the next probe.
    uint64_t* counter = activityOf(mutex);
    uint64_t activity = counter ? __atomic_load_n(counter, __ATOMIC_SEQ_CST) : 0;
    if (counter && mutex->looked && !mutex->seenHeld && activity == mutex->seenActivity) return MutexState::Free;
    struct flock lock = lockRecord(F_WRLCK);
    if (fcntl(descriptor(mutex), F_OFD_GETLK, &lock) != 0) {
        mutex->looked = false;
        return MutexState::Failed;
    }
    mutex->looked = true;
    mutex->seenActivity = activity;
    mutex->seenHeld = lock.l_type != F_UNLCK;
    return mutex->seenHeld ? MutexState::Held : MutexState::Free;
}

uint64_t mutexActivity(const NamedMutex* mutex) {
    uint64_t* counter = mutex && mutex->open ? activityOf(mutex) : nullptr;
    return counter ? __atomic_load_n(counter, __ATOMIC_SEQ_CST) : 0;
}

bool mutexAwaitActivity(const NamedMutex* mutex, uint64_t seen, int timeoutMs) {
    uint64_t* counter = mutex && mutex->open ? activityOf(mutex) : nullptr;
    if (!counter) return false;
    const int64_t deadline = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    while (__atomic_load_n(counter, __ATOMIC_SEQ_CST) == seen) {
        timespec left{};
        if (timeoutMs >= 0) {
            int64_t ms = deadline - monotonicMs();
            if (ms <= 0) break;
            left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        }
        // Returns at once when the word moved since the load: no acquisition is missed.
        long woken = syscall(SYS_futex, lowWord(counter), FUTEX_WAIT, static_cast<uint32_t>(seen),
                             timeoutMs < 0 ? nullptr : &left, nullptr, 0);
        if (woken != 0 && errno != EINTR && errno != EAGAIN && errno != ETIMEDOUT) {
            reportFailure("futex", mutex->path, errno);
            return false;
        }
    }
    return true;
}

void mutexRelease(NamedMutex* mutex) {
    if (!mutex || !mutex->open || mutex->depth <= 0) return;
    if (--mutex->depth > 0) return;
    unlock(mutex);
}

void mutexClose(NamedMutex* mutex) {
    if (!mutex || !mutex->open) return;
    if (mutex->depth > 0) {
        mutex->depth = 0;
        unlock(mutex);
    }
    ::close(descriptor(mutex));
    if (uint64_t* counter = activityOf(mutex)) munmap(counter, sizeof(uint64_t));
    mutex->file = -1;
    mutex->activity = 0;
    mutex->open = false;
}

}  // namespace platform
