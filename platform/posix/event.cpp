// Named events as a pulse counter in a private file. A pulse writes the counter; a waiter
// sleeps on an inotify watch of the file until the write (or the file's removal) is
// reported, and compares the counter with the last one it saw, so no pulse is lost and
// every waiter sees each one.
#include "platform/event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/names.h"
#include "platform/posix/private_file.h"

namespace platform {

namespace {

constexpr int kFallbackPollMs = 5;  // only when no inotify watch can be had

int descriptor(const NamedEvent* event) { return static_cast<int>(event->file); }

std::string eventPath(const char* name) {
    const char* rest = nullptr;
    bool global = isGlobalName(name, &rest);
    std::string file = objectFileName(rest);
    if (file.empty()) return {};
    std::string folder = objectFolder("event", global);
    if (folder.empty()) return {};
    return folder + "/" + file + ".event";
}

// The counter is read and changed under a record lock; record locks and flock do not
// interact, so the shared flock that keeps the event alive stays untouched.
bool rangeLock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = sizeof(uint64_t);
    while (fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
        if (errno != EINTR) {
            reportFailure("fcntl", "event lock", errno);
            return false;
        }
    }
    return true;
}

bool readCounter(int fd, uint64_t* value) {
    if (!rangeLock(fd, F_RDLCK)) return false;
    uint64_t counter = 0;
    ssize_t n = pread(fd, &counter, sizeof counter, 0);
    rangeLock(fd, F_UNLCK);
    if (n != 0 && n != static_cast<ssize_t>(sizeof counter)) return false;
    *value = n == 0 ? 0 : counter;
    return true;
}

// True when some handle (of any process) holds the event open.
bool anyHandleOpen(const std::string& path) {
    int probe = posix::openPrivateDescriptor(path, O_RDONLY, posix::Creation::Never, 0600);
    if (probe < 0) return false;
    bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
    ::close(probe);
    return held;
}

bool attach(NamedEvent* event, const char* name, int fd, bool owner) {
    while (flock(fd, LOCK_SH) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return false;
        }
    }
    uint64_t counter = 0;
    if (!readCounter(fd, &counter)) {
        ::close(fd);
        return false;
    }
    std::snprintf(event->name, sizeof event->name, "%s", name);
    event->file = fd;
    event->watch = -1;
    event->owner = owner;
    event->seen = counter;
    return true;
}

bool validName(NamedEvent* event, const char* name) {
    if (!event) return false;
    std::memset(event, 0, sizeof *event);
    event->file = -1;
    event->watch = -1;
    return name && *name && std::strlen(name) < sizeof event->name;
}

}  // namespace

bool eventCreate(NamedEvent* event, const char* name) {
    if (!validName(event, name)) return false;
    std::string path = eventPath(name);
    if (path.empty()) return false;
    int fd = posix::openPrivateDescriptor(path, O_RDWR, posix::Creation::IfMissing, 0600);
    if (fd < 0) {
        reportFailure("open", path.c_str(), errno);
        return false;
    }
    return attach(event, name, fd, true);
}

bool eventOpen(NamedEvent* event, const char* name) {
    noteFailureCode(0);
    if (!validName(event, name)) {
        noteFailureCode(EINVAL);
        return false;
    }
    std::string path = eventPath(name);
    if (path.empty() || !anyHandleOpen(path)) {
        // What the folder met stands; otherwise the event is simply not there.
        if (lastFailureCode() == 0) noteFailureCode(ENOENT);
        return false;
    }
    int fd = posix::openPrivateDescriptor(path, O_RDWR, posix::Creation::Never, 0600);
    if (fd < 0) {
        noteFailureCode(errno);
        return false;
    }
    return attach(event, name, fd, false);
}

bool eventPulse(NamedEvent* event) {
    if (!event || event->file < 0) return false;
    const int fd = descriptor(event);
    if (!rangeLock(fd, F_WRLCK)) return false;
    uint64_t counter = 0;
    ssize_t n = pread(fd, &counter, sizeof counter, 0);
    if (n != static_cast<ssize_t>(sizeof counter)) counter = 0;
    ++counter;
    bool ok = pwrite(fd, &counter, sizeof counter, 0) == static_cast<ssize_t>(sizeof counter);
    rangeLock(fd, F_UNLCK);
    // The pulser's own handle is not woken by its own pulse.
    if (ok) event->seen = counter;
    return ok;
}

namespace {

// The watch of the open event file (through /proc/self/fd, so a file put in its place
// under the same name cannot stand in for it): writes wake the waiter, and so does the
// removal of the file's last name.
bool ensureWatch(NamedEvent* event) {
    if (event->watch >= 0) return true;
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", descriptor(event));
    if (inotify_add_watch(watch, self, IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF) < 0) {
        ::close(watch);
        return false;
    }
    event->watch = watch;
    return true;
}

void drain(int watch) {
    alignas(inotify_event) char buffer[4096];
    while (read(watch, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

bool eventWait(NamedEvent* event, int timeoutMs) {
    if (!event || event->file < 0) return false;
    const bool watched = ensureWatch(event);
    const int64_t start = monotonicMs();
    for (;;) {
        // What the watch reported so far is read before the counter: a pulse after the
        // read is reported anew and wakes the sleep below.
        if (watched) drain(static_cast<int>(event->watch));
        uint64_t counter = 0;
        if (!readCounter(descriptor(event), &counter)) return false;
        if (counter != event->seen) {
            event->seen = counter;
            return true;
        }
        struct stat st {};
        if (fstat(descriptor(event), &st) != 0 || st.st_nlink == 0) return false;
        int wait = -1;
        if (timeoutMs >= 0) {
            int64_t left = start + timeoutMs - monotonicMs();
            if (left <= 0) return false;
            wait = static_cast<int>(left);
        }
        if (watched) {
            pollfd ready{static_cast<int>(event->watch), POLLIN, 0};
            poll(&ready, 1, wait);
        } else {
            sleepMs(wait < 0 || wait > kFallbackPollMs ? kFallbackPollMs : wait);
        }
    }
}

void eventClose(NamedEvent* event) {
    if (!event || event->file < 0) return;
    if (event->watch >= 0) ::close(static_cast<int>(event->watch));
    ::close(descriptor(event));
    event->file = -1;
    event->watch = -1;
    event->owner = false;
}

}  // namespace platform
