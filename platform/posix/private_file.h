#pragma once
// Inside the POSIX layer only: descriptors of files that belong to this user alone.
// Everything the programs create or open for writing goes through here, so that no
// other local user can plant a link, a file or a folder that the programs then use.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform {
namespace posix {

// How a missing file is treated.
enum class Creation { Never, IfMissing, Exclusive };

// What the account database says about a file's group, as far as the write rule needs it.
struct GroupFacts {
    std::string groupName;          // empty when the group has no entry
    std::string ownerName;          // empty when the owner has no entry
    gid_t ownerPrimaryGroup = 0;
    bool othersListed = false;      // the group's entry names a member other than the owner
    bool primaryOfAnother = false;  // another account has the group as its primary one
};
// Whether anybody but the owner can write what a mode, owner and group describe. World
// write always lets others in; group write does too, except where the group is the
// owner's user-private group (desktops that give every account a group of its own and
// run with umask 002): named as the owner, the owner's primary group, and nobody else's.
// Root's files get no such allowance.
bool othersCanWrite(mode_t mode, uid_t owner, gid_t group, const GroupFacts& facts);
// The same for what a stat describes; the account database is asked only when the group
// write bit is set.
bool othersCanWrite(const struct stat& st);
// The account's user-private group, as above; false when it has none.
bool privateGroupOf(uid_t owner, gid_t* group);

// A folder that nobody but its owner can change, owned by this user or by root.
bool isSafeFolderStat(const struct stat& st);
// A file (or folder) of this user: owned by the effective uid.
bool isOwnStat(const struct stat& st);

// Opens the folder after checking it is safe (see above); -1 when it is missing or not
// safe, with errno set (EPERM for a folder that is not safe). The descriptor is O_PATH.
int openSafeFolder(const std::string& folder);

// Opens a file of this user: its folder must be safe, the file is never reached through
// a symbolic link, a new one is created exclusively with the mode given, and an existing
// one must be a plain file of this user with one name. Existing files keep their mode; a
// truncation (O_TRUNC in flags) happens only after the checks. -1 with errno set on
// failure; refusals are reported to the failure sink as "refuse".
int openPrivateDescriptor(const std::string& path, int flags, Creation creation, mode_t mode);

// Creates (0700) or opens a folder of this user that must be private: owned by this
// user and closed to everybody else. An existing one of ours that others could only read
// is closed to them; one that others could write, or someone else's, is refused.
bool ensurePrivateFolder(const std::string& path);

// Folder part and name part of a path ("a/b" -> "a", "b"; "b" -> ".", "b").
void splitPath(const std::string& path, std::string* folder, std::string* name);

}  // namespace posix
}  // namespace platform
