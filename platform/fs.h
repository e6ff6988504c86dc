#pragma once
// Files and folders. Paths are UTF-8 with "/" separators.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

enum class PathKind { Missing, File, Folder, Other, Unreadable };

// What the path names; Unreadable when its attributes cannot be read for another reason.
PathKind pathKind(const char* path);
bool isHiddenName(const char* path);  // base name starts with "."
bool fileSize(const char* path, int64_t* size);
// Like mkdir -p. New folders are private (0700) and are made only inside folders that
// nobody but their owner (this user or root) can change; the folder itself must end up
// being such a folder.
bool makeFolders(const char* path);
bool removeFile(const char* path);
bool removeEmptyFolder(const char* path);
bool removeTree(const char* path);
// Replaces the target whole, or leaves it. The copy is private (the source's owner bits).
bool copyFile(const char* from, const char* to);
bool renamePath(const char* from, const char* to);
// "break>" of the design: an empty file of this user, made or emptied.
bool createEmptyFile(const char* path);
// Names (not paths) in a folder, "." and ".." left out, hidden ones included.
bool listFolder(const char* path, std::vector<std::string>* names);
// Deletes files of the folder whose names match the glob pattern (e.g. "*.so"), hidden ones too.
int deleteMatching(const char* folder, const char* pattern);
// Whole content of a file; false when it cannot be opened or read.
bool readWholeFile(const char* path, std::string* content);
// Who may read a file the programs make: their user alone, or everybody (for a file that
// a system service reads on behalf of all users, such as a trusted root certificate).
enum class FileAccess { Private, ReadableByAll };
// Replaces the file's content: written beside it and renamed over it, so a failed
// write (a full disk) leaves the old content in place. A file already there keeps its
// mode and must be this user's; new files get the access asked for.
bool replaceFileContent(const char* path, const void* data, size_t length,
                        FileAccess access = FileAccess::Private);

// How a file of this user is opened for writing.
enum class WriteMode {
    Append,     // written at the end; made when missing
    Replace,    // emptied first; made when missing
    Update,     // read and written in place; made when missing
    CreateNew,  // must not exist yet
};
// Opens a file of this user for writing, in binary mode and closed on exec. Its folder
// must belong to this user or root and be closed to everybody else; the file is never
// reached through a symbolic link, is made exclusively and private when new, and is
// refused when it belongs to another user, is not a plain file or has other names. An
// existing file keeps its mode. Null on refusal or failure (both reported to the sink).
std::FILE* openPrivateFile(const char* path, WriteMode mode);

// Who owns a file, or who besides the system may change it, from the most trusted on:
// root (the administrator), this user, anybody else. For a program run by root its own
// files are root's.
enum class FileOwner { Root, User, Other };
// Whether a trusted file may be reached through a symbolic link in its folder.
enum class LinkRule { Follow, Refuse };

// Whether a configuration file can be believed: a plain file owned by this user or by
// root, writable by nobody else, named in a folder that only its owner (this user or
// root) can change; a link there is followed to a file that is trusted itself. Read
// through openTrustedFile / readTrustedFile, which check the file they opened, so it
// cannot be swapped between the check and the read. readTrustedFile also says whose the
// file is (root's, or this user's), and can refuse a link in the file's place.
bool isTrustedFile(const char* path);
std::FILE* openTrustedFile(const char* path);  // binary mode, closed on exec; null when not trusted
bool readTrustedFile(const char* path, std::string* content, FileOwner* owner = nullptr,
                     LinkRule links = LinkRule::Follow);
// Who can change what an absolute path names, the folders above it counted too, since
// whoever can change a folder can swap what is in it: Root when root owns every one and
// nobody else may write any, User when some belong to this user, Other when a file or
// folder of the chain belongs to someone else or is writable by others (a sticky folder
// of root's or this user's above the path counts as its owner's), or is a link.
// The path must be as resolvedPath gives it; false for any other, or when a part of the
// chain cannot be examined.
bool whoCanChange(const char* path, FileOwner* who);
// Full path of the running executable.
std::string executablePath();

}  // namespace platform
