#pragma once
// A 127.0.0.1 listener whose accept queue is full: a further connect to it
// stays in progress (its SYN is dropped) until the connector gives up. Free
// of the test framework, so the benchmarks use it as the tests do.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "utils/unique_fd.hpp"

namespace qel_test_support {

class FullListener {
public:
    FullListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        auto* a = reinterpret_cast<sockaddr*>(&addr);
        if (!fd_ || ::bind(fd_.get(), a, sizeof addr) != 0 || ::listen(fd_.get(), 0) != 0 ||
            ::getsockname(fd_.get(), a, &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        // A backlog of 0 queues one connection; the second fills any slack.
        for (int i = 0; i < 2; ++i) {
            qel_api_utils::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            (void)::connect(c.get(), a, sizeof addr);
            fillers_.push_back(std::move(c));
        }
    }

    // Listening, with its queue filled.
    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

private:
    qel_api_utils::UniqueFd fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::vector<qel_api_utils::UniqueFd> fillers_;
    std::uint16_t port_ = 0;
};

}  // namespace qel_test_support
