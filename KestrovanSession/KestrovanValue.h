#pragma once
// The value store: pages leave a text under a channel with a domain list and a
// lifetime, and fetch it from an allowed origin while it lives. Values are held only
// encrypted, under the process's value key, and are gone when the service stops.
#include <cstddef>
#include <cstdint>

constexpr int kValueEntryCount = 16;
// The longest value and domain list the store takes: what pages hand each other is
// small, and encrypting, decrypting and matching run under the service's request lock.
constexpr size_t kMaxStoredValueLength = 64 * 1024;
constexpr size_t kMaxStoredDomainListLength = 64 * 1024;
// No one page origin may hold more than half of the store.
constexpr int kValueEntriesPerOrigin = kValueEntryCount / 2;
constexpr int32_t kCodeValueStoreFull = 61019;
// A channel another origin set and that has not expired: refused for the origin, as a
// session of another origin is.
constexpr int32_t kCodeChannelOfOtherOrigin = 61012;

struct KestrovanValueEntry {
    char* channel;        // null marks a free entry; compared without regard to case
    char* domainList;
    int32_t timeout;      // minutes; 0: the value does not expire
    int64_t expiry;       // seconds since 1970; 0 when timeout is 0
    uint8_t* protectedValue;
    uint32_t protectedLength;
    char* owner;          // the page origin that set the channel; only it replaces it while it lives
};

// Fills the value key and clears every entry (start-up).
void prepareKestrovanValueStore();
// Frees and zeroes one entry.
void clearKestrovanValueEntry(int index);
// Stores the value for the origin that sets it: 0, 61005 (missing argument or negative
// timeout), 61012 (the channel belongs to another origin and has not expired) or 61019
// (no room: the store or the origin's half of it is full, or the value or its domain
// list is longer than the store takes).
int32_t setKestrovanValue(const char* channel, const char* domainList, int32_t timeout,
                          const char* value, const char* origin);
// The value (a secret: release with freeSecret), the empty text when not available,
// null when it cannot be revealed.
char* getKestrovanValue(const char* channel, const char* origin);

// Installs the store into the session layer's dispatch.
void installKestrovanValueStore();

// Read access for tests, and the clock they may replace (null restores it).
const KestrovanValueEntry* kestrovanValueEntry(int index);
void setKestrovanValueClock(int64_t (*now)());
