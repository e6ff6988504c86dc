#pragma once
// What a path names on the disk once its links are followed.
#include <string>

namespace platform {

// The absolute path of an existing file or folder with every symbolic link, "." and
// ".." resolved; empty when it does not exist or cannot be resolved.
std::string resolvedPath(const char* path);
// True when the path itself is a symbolic link (the link is not followed).
bool isSymbolicLink(const char* path);

}  // namespace platform
