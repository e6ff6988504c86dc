#include "platform/filetrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace platform {

namespace {

void factsOf(const struct stat& st, FileFacts* facts) {
    facts->link = S_ISLNK(st.st_mode);
    facts->kind = S_ISREG(st.st_mode) ? PathKind::File : S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::Other;
    facts->owner = st.st_uid == 0 ? FileOwner::Root : st.st_uid == geteuid() ? FileOwner::User : FileOwner::Other;
    facts->othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

bool fileFacts(const char* path, FileFacts* facts) {
    if (path == nullptr || facts == nullptr) return false;
    *facts = FileFacts{};
    struct stat st {};
    if (lstat(path, &st) != 0) {
        facts->kind = (errno == ENOENT || errno == ENOTDIR) ? PathKind::Missing : PathKind::Unreadable;
        return false;
    }
    factsOf(st, facts);
    return true;
}

bool readFileNoFollow(const char* path, size_t limit, std::string* content, FileFacts* facts) {
    if (path == nullptr || content == nullptr || facts == nullptr) return false;
    *facts = FileFacts{};
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        facts->link = errno == ELOOP;
        facts->kind = errno == ENOENT ? PathKind::Missing : PathKind::Unreadable;
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok) factsOf(st, facts);
    ok = ok && facts->kind == PathKind::File && static_cast<size_t>(st.st_size) <= limit;
    content->clear();
    char buffer[4096];
    while (ok) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || content->size() + static_cast<size_t>(n) > limit) ok = false;
        if (n <= 0) break;
        content->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

std::string realPath(const char* path) {
    if (path == nullptr) return {};
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return {};
    std::string out = resolved;
    free(resolved);
    return out;
}

}  // namespace platform
