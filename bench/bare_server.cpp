// The ceiling of the service's stack: a libmicrohttpd daemon with GnuTLS, started with
// the service's flags, daemon options, certificate, key and priority string, whose
// handler takes the form body and answers a fixed reply with the service's headers.
// Nothing else, so that the service beside it shows the cost of the service's own work.
//
//   kestrovan-bench-bare PORT CERT.pem KEY.pem REPLY-FILE [defaults|wipe|owner]
//
// With no variant the daemon runs as the service's daemons do (Kestrovan/Daemon.cpp):
// poll(), the connection limit, the idle time-out, the external logger, a completion
// callback, an accept policy, bound to 127.0.0.1. The variants show what parts of the
// service's work cost on their own: "defaults" runs on libmicrohttpd's defaults instead,
// "wipe" wipes every block the daemon's thread frees, "owner" looks up the owner of each
// new connection's client socket.
//
// It listens until it is killed. bench/run starts it inside the private network
// namespace, where loopback is the only interface.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/heapwipe.h"
#include "platform/peer.h"

namespace {

std::string gReply;

// The service's priority string: TLS 1.2 and 1.3 only, no SHA-1.
const char kPriorities[] = "NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3";
// The service's limits on a machine whose descriptor limit leaves room for all of them.
constexpr unsigned int kConnectionLimit = 1024;
constexpr unsigned int kIdleTimeoutSeconds = 330;

bool readWhole(const char* path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

bool equalsFolded(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

MHD_Result handler(void*, MHD_Connection* connection, const char*, const char* method, const char*,
                   const char* uploadData, size_t* uploadSize, void** context) {
    if (std::strcmp(method, "POST") != 0) return MHD_NO;
    // The body is read to its end as the service reads it, then dropped.
    if (*context == nullptr) {
        *context = connection;
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        (void)uploadData;
        *uploadSize = 0;
        return MHD_YES;
    }
    MHD_Response* response =
        MHD_create_response_from_buffer(gReply.size(), const_cast<char*>(gReply.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
    if (origin != nullptr && std::strncmp(origin, "http", 4) == 0)
        MHD_add_response_header(response, "Access-Control-Allow-Origin", origin);
    const char* keepAlive = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Connection");
    if (keepAlive != nullptr && equalsFolded(keepAlive, "keep-alive"))
        MHD_add_response_header(response, "Keep-Alive", "timeout=15, max=100");
    MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
    MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    if (context != nullptr) *context = nullptr;
}

// Logging is off in the figures, as in an installation without the log ini file.
void logger(void*, const char*, va_list) {}

uint16_t gPort = 0;
bool gWipe = false;
bool gOwnerCheck = false;

MHD_Result acceptPolicy(void*, const sockaddr* address, socklen_t length) {
    if (gWipe) platform::wipeFreedBlocksOfThisThread();
    if (!gOwnerCheck) return MHD_YES;
    return platform::loopbackPeerOwner(address, length, gPort).owner == platform::PeerOwner::ThisUser ? MHD_YES
                                                                                                       : MHD_NO;
}

}  // namespace

int main(int argc, char** argv) {
    std::string variant = argc == 6 ? argv[5] : "";
    if ((argc != 5 && argc != 6) || (argc == 6 && variant != "defaults" && variant != "wipe" && variant != "owner")) {
        std::fprintf(stderr, "usage: kestrovan-bench-bare PORT CERT.pem KEY.pem REPLY-FILE [defaults|wipe|owner]\n");
        return 2;
    }
    std::string cert, key;
    if (!readWhole(argv[2], &cert) || !readWhole(argv[3], &key) || !readWhole(argv[4], &gReply)) {
        std::fprintf(stderr, "kestrovan-bench-bare: cannot read the certificate, key or reply\n");
        return 1;
    }
    int port = std::atoi(argv[1]);
    gPort = static_cast<uint16_t>(port);
    gWipe = variant == "wipe";
    gOwnerCheck = variant == "owner";
    unsigned int flags = MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD;
    MHD_Daemon* daemon;
    if (variant == "defaults") {
        daemon = MHD_start_daemon(flags, gPort, nullptr, nullptr, &handler, nullptr, MHD_OPTION_HTTPS_MEM_CERT,
                                  cert.c_str(), MHD_OPTION_HTTPS_MEM_KEY, key.c_str(), MHD_OPTION_HTTPS_PRIORITIES,
                                  kPriorities, MHD_OPTION_END);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(gPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        daemon = MHD_start_daemon(
            flags | MHD_USE_POLL, gPort, acceptPolicy, nullptr, &handler, nullptr, MHD_OPTION_EXTERNAL_LOGGER, logger,
            nullptr, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(), MHD_OPTION_HTTPS_MEM_KEY,
            key.c_str(), MHD_OPTION_HTTPS_PRIORITIES, kPriorities, MHD_OPTION_NOTIFY_COMPLETED, completed, nullptr,
            MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
            MHD_OPTION_END);
    }
    if (daemon == nullptr) {
        std::fprintf(stderr, "kestrovan-bench-bare: the daemon did not start on port %d\n", port);
        return 1;
    }
    std::printf("listening on %d\n", port);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
