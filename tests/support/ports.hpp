#pragma once
// Loopback ports for tests that hand a component an address: a free port
// (bound and released again, so nothing listens there), a listener that
// keeps a port taken while it lives, one whose accept queue is full
// (support/full_listener.hpp), and whether a port accepts connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "support/full_listener.hpp"
#include "utils/unique_fd.hpp"

namespace qel_test_support {

enum class Loopback { V4, V6 };  // 127.0.0.1 or [::1]

namespace detail {

// A socket address of the loopback interface; `len` is the size in use.
struct LoopbackAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;

    LoopbackAddr(Loopback family, std::uint16_t port) {
        if (family == Loopback::V4) {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            len = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
            len = sizeof(sockaddr_in6);
        }
    }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    std::uint16_t port() const {
        return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port)
                                            : ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    }
};

// A TCP socket bound to a free loopback port, and that port.
struct BoundSocket {
    qel_api_utils::UniqueFd fd;
    std::uint16_t port = 0;
};

inline BoundSocket bind_free_port(Loopback family) {
    LoopbackAddr addr(family, 0);
    qel_api_utils::UniqueFd fd(::socket(addr.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::bind(fd.get(), addr.get(), addr.len), 0);
    EXPECT_EQ(::getsockname(fd.get(), addr.get(), &addr.len), 0);
    return {std::move(fd), addr.port()};
}

}  // namespace detail

// A loopback port nothing listens on (bound and released again).
inline std::uint16_t free_port(Loopback family = Loopback::V6) { return detail::bind_free_port(family).port; }

// A [::1] listener on a free port, kept open while the object lives (or
// until close()): the port is taken, and connections to it are accepted
// into the backlog, never answered.
class Listener {
public:
    Listener() {
        auto bound = detail::bind_free_port(Loopback::V6);
        EXPECT_EQ(::listen(bound.fd.get(), 4), 0);
        fd_ = std::move(bound.fd);
        port_ = bound.port;
    }
    void close() { fd_.reset(); }
    std::uint16_t port() const { return port_; }

private:
    qel_api_utils::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// Whether something accepts TCP connections on [::1]:port. Every poll of a
// port goes through here: a port of the ephemeral range with nothing
// listening can be handed to the probe as its own source port, and the probe
// then connects to itself (TCP simultaneous open) and holds the port. Such a
// connection counts as nothing listening and is reset (linger 0, so no
// TIME_WAIT entry stays on the port either).
inline bool accepts_connections(std::uint16_t port) {
    detail::LoopbackAddr addr(Loopback::V6, port);
    qel_api_utils::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), addr.get(), addr.len) != 0) return false;
    sockaddr_in6 local{};
    sockaddr_in6 peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        return false;
    }
    const bool to_itself = local.sin6_port == peer.sin6_port &&
                           std::memcmp(&local.sin6_addr, &peer.sin6_addr, sizeof local.sin6_addr) == 0;
    if (!to_itself) return true;
    const linger reset{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return false;
}

}  // namespace qel_test_support
