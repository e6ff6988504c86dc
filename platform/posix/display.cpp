// Whether the X display a process was started on still takes connections, asked of
// its socket alone: the watchdog needs no display library to tell that the session it
// was started in has ended.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/shell.h"

namespace platform {

namespace {

// The outcome of one connection attempt: taken, refused (nobody listens there), or
// something else that says nothing about the display.
enum class Answer { Taken, Refused, Unknown };

Answer connectLocal(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return Answer::Unknown;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Answer::Unknown;
    int result = connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    int error = errno;
    close(fd);
    if (result == 0) return Answer::Taken;
    return error == ECONNREFUSED || error == ENOENT ? Answer::Refused : Answer::Unknown;
}

Answer connectTcp(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return Answer::Unknown;
    Answer answer = Answer::Unknown;
    for (addrinfo* at = found; at && answer != Answer::Taken; at = at->ai_next) {
        int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) continue;
        int result = connect(fd, at->ai_addr, at->ai_addrlen);
        int error = errno;
        close(fd);
        if (result == 0) answer = Answer::Taken;
        else if (error == ECONNREFUSED && answer == Answer::Unknown) answer = Answer::Refused;
    }
    freeaddrinfo(found);
    return answer;
}

}  // namespace

bool sessionDisplayGone() {
    const char* named = std::getenv("DISPLAY");
    if (!named || !*named) return false;
    std::string display = named;
    // A socket path of its own (as some launchers name it).
    if (display[0] == '/') return connectLocal(display.substr(0, display.rfind(':')), false) == Answer::Refused;
    size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = display.substr(0, colon);
    std::string number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    if (host.empty() || host == "unix") {
        // The server listens on the abstract name, the file, or both.
        std::string path = "/tmp/.X11-unix/X" + number;
        Answer abstract = connectLocal(path, true);
        if (abstract == Answer::Taken) return false;
        Answer file = connectLocal(path, false);
        return file == Answer::Refused && abstract != Answer::Unknown;
    }
    return connectTcp(host, 6000 + std::atoi(number.c_str())) == Answer::Refused;
}

}  // namespace platform
