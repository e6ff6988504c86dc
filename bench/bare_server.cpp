// The ceiling of the service's stack: a libmicrohttpd daemon with GnuTLS, started with
// the service's flags, certificate, key and priority string, whose handler takes the
// form body and answers a fixed reply with the service's headers. Nothing else.
//
//   kestrovan-bench-bare PORT CERT.pem KEY.pem REPLY-FILE [options|options+owner]
//
// "options" adds what the service's listeners add to the bare stack: poll(), the
// connection limit and idle time-out, and wiping every block the daemon's thread frees;
// "options+owner" also looks up the owner of each new connection's client socket.
//
// It listens until it is killed. bench/run starts it inside the private network
// namespace, where loopback is the only interface.
#include <microhttpd.h>
#include <sys/socket.h>

#include "platform/heapwipe.h"
#include "platform/peer.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string gReply;

// The service's priority string: TLS 1.2 and 1.3 only, no SHA-1.
const char kPriorities[] = "NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3";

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

uint16_t gPort = 0;
bool gOwnerCheck = false;

MHD_Result acceptPolicy(void*, const sockaddr* address, socklen_t length) {
    platform::wipeFreedBlocksOfThisThread();
    if (!gOwnerCheck) return MHD_YES;
    return platform::loopbackPeerOwner(address, length, gPort).owner == platform::PeerOwner::ThisUser ? MHD_YES
                                                                                                       : MHD_NO;
}

}  // namespace

int main(int argc, char** argv) {
    std::string variant = argc == 6 ? argv[5] : "";
    if ((argc != 5 && argc != 6) || (argc == 6 && variant != "options" && variant != "options+owner")) {
        std::fprintf(stderr, "usage: kestrovan-bench-bare PORT CERT.pem KEY.pem REPLY-FILE [options|options+owner]\n");
        return 2;
    }
    std::string cert, key;
    if (!readWhole(argv[2], &cert) || !readWhole(argv[3], &key) || !readWhole(argv[4], &gReply)) {
        std::fprintf(stderr, "kestrovan-bench-bare: cannot read the certificate, key or reply\n");
        return 1;
    }
    int port = std::atoi(argv[1]);
    gPort = static_cast<uint16_t>(port);
    gOwnerCheck = variant == "options+owner";
    unsigned int flags = MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD;
    MHD_Daemon* daemon;
    if (variant.empty()) {
        daemon = MHD_start_daemon(flags, gPort, nullptr, nullptr, &handler, nullptr, MHD_OPTION_HTTPS_MEM_CERT,
                                  cert.c_str(), MHD_OPTION_HTTPS_MEM_KEY, key.c_str(), MHD_OPTION_HTTPS_PRIORITIES,
                                  kPriorities, MHD_OPTION_END);
    } else {
        // The figures of the service's own daemons (Kestrovan/Daemon.cpp).
        daemon = MHD_start_daemon(flags | MHD_USE_POLL, gPort, acceptPolicy, nullptr, &handler, nullptr,
                                  MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(), MHD_OPTION_HTTPS_MEM_KEY, key.c_str(),
                                  MHD_OPTION_HTTPS_PRIORITIES, kPriorities, MHD_OPTION_CONNECTION_LIMIT, 1024u,
                                  MHD_OPTION_CONNECTION_TIMEOUT, 330u, MHD_OPTION_END);
    }
    if (daemon == nullptr) {
        std::fprintf(stderr, "kestrovan-bench-bare: the daemon did not start on port %d\n", port);
        return 1;
    }
    std::printf("listening on %d\n", port);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
