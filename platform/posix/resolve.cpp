#include "platform/resolve.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace platform {

std::string resolvedPath(const char* path) {
    if (!path || !*path) return {};
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? std::string(resolved) : std::string();
}

bool isSymbolicLink(const char* path) {
    struct stat st {};
    return path && *path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace platform
