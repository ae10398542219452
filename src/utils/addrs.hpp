#pragma once
// The fixed address table of the services. Every entry is the IPv6 loopback
// address with a port; main tasks take the whole table by value and pick
// their own entries by index, so tests can hand them a table of free ports.

#include <array>
#include <cstdint>
#include <string>

namespace qel_api_utils {

struct SocketAddr {
    std::uint16_t port = 0;

    // "[::1]:50060", the display form used in log lines.
    std::string to_string() const { return "[::1]:" + std::to_string(port); }
    // The endpoint text as the system shows it ("http://[::1]:50060").
    std::string uri() const { return "http://" + to_string(); }
    // The target gRPC C++ understands for this address.
    std::string grpc_target() const { return "ipv6:" + to_string(); }

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

using Addrs = std::array<SocketAddr, 6>;

enum AddrIndex : std::size_t {
    kObserverAddr = 0,
    kConfigAddr = 1,
    kMspAddr = 2,
    kGatewayAddr = 3,
    kNavAddr = 4,
    kVisAddr = 5,
};

inline constexpr Addrs ADDRS{{{50060}, {50059}, {50051}, {50061}, {50052}, {50053}}};

}  // namespace qel_api_utils
