#pragma once
// Named mutexes with Win32 wait semantics, scoped to this user and sandbox. "Global\"
// names stay apart from the others but are this user's too: a lock shared with other
// users would let any of them hold it against us.
#include <cstddef>
#include <cstdint>

namespace platform {

struct NamedMutex {
    char name[512];   // the name as given, e.g. "alice_TarvikKestrovanWatchdog" or "Global\PelLog"
    char path[1024];  // the lock file behind the name
    int64_t file;     // the lock file, open while the handle is (opaque to callers); -1 when none
    int64_t activity; // where acquisitions of this kind of name are counted (opaque); 0 when not
    uint64_t seenActivity;  // that count at this handle's last look (mutexProbe)
    bool seenHeld;    // what that look found
    bool looked;      // a look has been taken
    int depth;        // waits satisfied by this handle and not yet released
    bool open;        // the handle is valid
};

enum class WaitResult { Acquired, Timeout, Failed };
enum class MutexState { Free, Held, Failed };

// Creates or opens the mutex (not owned). The handle keeps its lock file open, so every
// wait and probe after this one is a single call on it.
bool mutexOpen(NamedMutex* mutex, const char* name);
// Waits up to timeoutMs (negative: no limit), asleep until the mutex is released or the
// time is up. Two handles in one process exclude each other; waiting again on a handle
// that owns the mutex succeeds at once (released as often). A holder that dies releases
// the mutex.
WaitResult mutexWait(NamedMutex* mutex, int timeoutMs);
// Whether another handle (of any process) owns the mutex now, without taking it even
// for a moment: the look of a poller, which must never seem to hold it itself. While no
// mutex of the user has been acquired since a look that found this one free, the next
// look costs no call into the system.
MutexState mutexProbe(NamedMutex* mutex);
// The count of acquisitions among the mutexes of this one's kind (its folder), read
// before a look: a poller that then found nothing sleeps in mutexAwaitActivity until the
// count moves. 0 when the count is not kept.
uint64_t mutexActivity(const NamedMutex* mutex);
// Sleeps until a mutex of this one's kind is acquired after `seen` was read, or timeoutMs
// passes (negative: no limit); false at once when no count is kept (the caller polls).
bool mutexAwaitActivity(const NamedMutex* mutex, uint64_t seen, int timeoutMs);
// Releases ownership; no effect when not owned.
void mutexRelease(NamedMutex* mutex);
// Releases and closes the handle.
void mutexClose(NamedMutex* mutex);

}  // namespace platform
