// The owner of a loopback connection's client socket, looked up by the address pair:
// real connections of this user on both families, one made by another user (as root),
// and pairs that no connection has.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/peer.h"
#include "support/sandbox.h"

namespace {

constexpr uid_t kNobody = 65534;

// A listener on the loopback address of the family and the connections it accepts.
class Listener {
public:
    explicit Listener(bool ipv6) : ipv6_(ipv6) {
        fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage address = loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length());
        listen(fd_, 8);
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~Listener() { close(fd_); }
    uint16_t port() const { return port_; }
    socklen_t length() const { return ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
    sockaddr_storage loopback(uint16_t port) const {
        sockaddr_storage address{};
        if (ipv6_) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
        }
        return address;
    }
    // A client socket connected to the listener (in this process).
    int connectClient() const {
        int fd = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage address = loopback(port_);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), length()) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Accepts one connection; its peer address goes to peer.
    int accept(sockaddr_storage* peer) const {
        socklen_t size = sizeof *peer;
        return ::accept(fd_, reinterpret_cast<sockaddr*>(peer), &size);
    }

private:
    bool ipv6_;
    int fd_ = -1;
    uint16_t port_ = 0;
};

class PeerOwner : public ::testing::TestWithParam<bool> {};

TEST_P(PeerOwner, ClientSocketOfThisUserIsFoundByTheAddressPair) {
    Listener listener(GetParam());
    int client = listener.connectClient();
    ASSERT_GE(client, 0);
    sockaddr_storage peer{};
    int server = listener.accept(&peer);
    ASSERT_GE(server, 0);
    platform::PeerLookup found = platform::loopbackPeerOwner(&peer, listener.length(), listener.port());
    EXPECT_EQ(found.owner, platform::PeerOwner::ThisUser);
    EXPECT_STREQ(found.user, "");

    // The same pair on another local port, and the pair once the client has gone.
    EXPECT_EQ(platform::loopbackPeerOwner(&peer, listener.length(), listener.port() + 1).owner,
              platform::PeerOwner::Unknown);
    close(client);
    close(server);
    EXPECT_EQ(platform::loopbackPeerOwner(&peer, listener.length(), listener.port()).owner,
              platform::PeerOwner::Unknown);
}

TEST_P(PeerOwner, ClientSocketOfAnotherUserIsNamed) {
    if (!testsupport::canSwitchToUser(kNobody)) GTEST_SKIP() << "needs the machine's root to act as user " << kNobody;
    Listener listener(GetParam());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The socket is made after the switch, so it is the other user's.
        close(ready[0]);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        int fd = listener.connectClient();
        char done = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &done, 1) != 1) _exit(3);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    close(ready[0]);
    ASSERT_EQ(done, 'y');
    sockaddr_storage peer{};
    int server = listener.accept(&peer);
    ASSERT_GE(server, 0);
    platform::PeerLookup found = platform::loopbackPeerOwner(&peer, listener.length(), listener.port());
    EXPECT_EQ(found.owner, platform::PeerOwner::OtherUser);
    EXPECT_STREQ(found.user, std::to_string(kNobody).c_str());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(server);
}

INSTANTIATE_TEST_SUITE_P(Families, PeerOwner, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(PeerOwnerInput, AddressesOfOtherFamiliesAreUnknown) {
    sockaddr_storage nothing{};
    nothing.ss_family = AF_UNIX;
    EXPECT_EQ(platform::loopbackPeerOwner(&nothing, sizeof nothing, 1).owner, platform::PeerOwner::Unknown);
    EXPECT_EQ(platform::loopbackPeerOwner(nullptr, 0, 1).owner, platform::PeerOwner::Unknown);
    sockaddr_in shortAddress{};
    shortAddress.sin_family = AF_INET6;  // claims IPv6 with the length of an IPv4 address
    EXPECT_EQ(platform::loopbackPeerOwner(&shortAddress, sizeof shortAddress, 1).owner, platform::PeerOwner::Unknown);
}

}  // namespace
