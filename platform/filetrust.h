#pragma once
// Who may change a file: what a program checks before it trusts a configuration file
// or a library that another program names.
#include <cstddef>
#include <string>

#include "platform/fs.h"

namespace platform {

// Root wins over User: for a program run by root, its files count as the administrator's.
enum class FileOwner { User, Root, Other };

struct FileFacts {
    PathKind kind = PathKind::Missing;  // of the path itself: a link is not followed
    bool link = false;                  // the path is a symbolic link
    FileOwner owner = FileOwner::Other;
    bool othersMayWrite = false;        // its group or everyone may write it
};

// Facts of the path itself, a symbolic link not followed; false when it cannot be read.
bool fileFacts(const char* path, FileFacts* facts);
// Reads a regular file of at most limit bytes, opened without following a symbolic
// link, and gives the facts of what was opened. False for a link, a folder, a larger
// file or one that cannot be read.
bool readFileNoFollow(const char* path, size_t limit, std::string* content, FileFacts* facts);
// The absolute path with every link resolved; empty when the path cannot be resolved.
std::string realPath(const char* path);

}  // namespace platform
