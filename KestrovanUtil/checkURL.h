#pragma once
// The unlock URL list: decides whether a page's origin is allowed by a domain list
// such as ".shop.example;127.0.0.1". Process-wide, used one request at a time.
//
// The items keep their regular-expression meaning, but they run on a matcher that
// never backtracks, so one check takes time linear in its input whatever a page
// writes. An item that matcher cannot take (a back-reference, a look-ahead) or that
// is past the bounds below is refused on its own, with a log line; the rest of the
// list stays in force.
#include <cstddef>

// Replaces the list from a domain-list text and clears the check result.
void setUnlockURL(const char* domainList);
// Sets the check result when the origin is allowed; leaves it unchanged otherwise.
void unlock(const char* origin);
// The check result of the last setUnlockURL / unlock pair.
bool unlockResult();
// Empties the list again (the value store does so after every check).
void clearUnlockURL();
// Number of items the last setUnlockURL kept.
size_t unlockURLCount();

// The longest origin a browser can send for a DNS name: "https://", 253 characters of
// name, the "/" the URL form allows, and ":65535".
constexpr size_t kMaxHostLength = 253;
constexpr size_t kMaxOriginLength = 8 + kMaxHostLength + 1 + 6;
// An item may spell out the longest DNS name with wildcards and escapes around it.
constexpr size_t kMaxDomainItemLength = 512;
constexpr size_t kMaxDomainItems = 64;
// What counted repetitions ("{1,63}") may multiply an item into: the matcher expands
// them while it compiles, before its memory bound applies.
constexpr size_t kMaxItemRepeatWeight = 1000;
// The compiled size of one item, in bytes of the matcher's memory, and of the whole
// list, in program instructions: together they keep compiling and matching a list
// within a few milliseconds.
constexpr long kItemMatcherMemory = 64 * 1024;
constexpr int kListProgramBudget = 4096;
