// The client socket of a loopback connection, found through the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG): one request for the exact address pair answers
// with that socket alone, its owner's uid among its fields.
#include "platform/peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/error.h"

namespace platform {

namespace {

// One diagnostics socket per thread that asks, kept for the thread's life: the
// listeners ask once per accepted connection, each on its own thread.
class DiagSocket {
public:
    ~DiagSocket() {
        if (fd_ >= 0) close(fd_);
    }
    int get() {
        if (fd_ >= 0) return fd_;
        fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) {
            reportFailure("socket", "NETLINK_SOCK_DIAG", errno);
            return -1;
        }
        // The kernel answers while the request is sent; the bound only guards a kernel
        // that would not.
        timeval wait{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return fd_;
    }
    uint32_t nextSequence() { return ++sequence_; }

private:
    int fd_ = -1;
    uint32_t sequence_ = 0;
};

thread_local DiagSocket tDiag;

struct Pair {
    int family;
    uint16_t peerPort;  // network order
    uint16_t localPort;
    uint32_t peer[4];   // address words in network order; IPv4 in the first
    uint32_t local[4];
};

bool describePair(const void* peerAddress, size_t peerLength, uint16_t localPort, Pair* pair) {
    *pair = Pair{};
    if (peerAddress == nullptr) return false;
    sa_family_t family;
    std::memcpy(&family, static_cast<const char*>(peerAddress) + offsetof(sockaddr, sa_family), sizeof family);
    pair->localPort = htons(localPort);
    if (family == AF_INET && peerLength >= sizeof(sockaddr_in)) {
        sockaddr_in peer;
        std::memcpy(&peer, peerAddress, sizeof peer);
        pair->family = AF_INET;
        pair->peerPort = peer.sin_port;
        pair->peer[0] = peer.sin_addr.s_addr;
        pair->local[0] = htonl(INADDR_LOOPBACK);
        return true;
    }
    if (family == AF_INET6 && peerLength >= sizeof(sockaddr_in6)) {
        sockaddr_in6 peer;
        std::memcpy(&peer, peerAddress, sizeof peer);
        pair->family = AF_INET6;
        pair->peerPort = peer.sin6_port;
        std::memcpy(pair->peer, &peer.sin6_addr, 16);
        std::memcpy(pair->local, &in6addr_loopback, 16);
        return true;
    }
    return false;
}

// The answer must be the client's own socket of this very connection: the kernel's
// look-up falls back to a listener on the client's address when the connection is gone.
bool answersPair(const inet_diag_msg& msg, const Pair& pair) {
    size_t words = pair.family == AF_INET ? 1 : 4;
    return msg.idiag_family == pair.family && msg.id.idiag_sport == pair.peerPort &&
           msg.id.idiag_dport == pair.localPort && std::memcmp(msg.id.idiag_src, pair.peer, words * 4) == 0 &&
           std::memcmp(msg.id.idiag_dst, pair.local, words * 4) == 0 && msg.idiag_state != TCP_LISTEN &&
           msg.idiag_state != TCP_TIME_WAIT;
}

}  // namespace

PeerLookup loopbackPeerOwner(const void* peerAddress, size_t peerLength, uint16_t localPort) {
    PeerLookup result{PeerOwner::Unknown, {}};
    Pair pair;
    if (!describePair(peerAddress, peerLength, localPort, &pair)) return result;
    int fd = tDiag.get();
    if (fd < 0) return result;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = tDiag.nextSequence();
    request.body.sdiag_family = static_cast<uint8_t>(pair.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // Seen from the client's socket: its own address is the source.
    request.body.id.idiag_sport = pair.peerPort;
    request.body.id.idiag_dport = pair.localPort;
    std::memcpy(request.body.id.idiag_src, pair.peer, sizeof pair.peer);
    std::memcpy(request.body.id.idiag_dst, pair.local, sizeof pair.local);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        reportFailure("sendto", "NETLINK_SOCK_DIAG", errno);
        return result;
    }
    alignas(nlmsghdr) char answer[4096];
    for (;;) {
        ssize_t got = recv(fd, answer, sizeof answer, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            reportFailure("recv", "NETLINK_SOCK_DIAG", errno);
            return result;
        }
        int left = static_cast<int>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            // An answer to an earlier request that timed out is passed over.
            if (header->nlmsg_seq != request.header.nlmsg_seq) continue;
            // Not found: the kernel's error answer (ENOENT); the connection is gone.
            if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return result;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (!answersPair(*msg, pair)) return result;
            if (msg->idiag_uid == geteuid()) {
                result.owner = PeerOwner::ThisUser;
            } else {
                result.owner = PeerOwner::OtherUser;
                std::snprintf(result.user, sizeof result.user, "%u", static_cast<unsigned>(msg->idiag_uid));
            }
            return result;
        }
    }
}

}  // namespace platform
