#pragma once
// Who is at the other end of a loopback TCP connection. A listener on the loopback
// interface is reachable by every user of the machine; the kernel knows which user
// owns each socket, and this finds the client's socket by the connection's address
// pair (one exact look-up, never a walk through the whole connection table).
#include <cstddef>
#include <cstdint>

namespace platform {

enum class PeerOwner {
    ThisUser,   // the client's socket belongs to this program's user
    OtherUser,  // it belongs to another user
    Unknown,    // no such connection (the client went), or the system cannot tell
};

struct PeerLookup {
    PeerOwner owner;
    char user[32];  // the owning account's id as text for OtherUser ("65534"), else empty
};

// The owner of the client socket of a connection that a loopback listener on localPort
// accepted: peerAddress is the client's socket address as the accept gave it (IPv4 or
// IPv6), the local end is the loopback address of the same family and localPort.
PeerLookup loopbackPeerOwner(const void* peerAddress, size_t peerLength, uint16_t localPort);

}  // namespace platform
