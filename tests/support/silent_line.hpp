#pragma once
// A line to the flight controller whose far end takes nothing: a USB serial
// controller whose firmware hung (a pty nobody reads), or a TCP bridge that
// stalls (a listener whose connection is never read). Whatever the link
// writes fills the line's buffers, and then its writer waits. Free of the
// test framework, so the benchmarks use it as the tests do.
//
// The TCP side keeps a small receive buffer, but the link's send buffer
// grows to a few MiB before a write waits; on the pty about 20 KiB do.
//
// The far end's own buffer (the socket's receive queue, the 4 KiB the pty's
// far end can read) is what the controller's side of the line has received;
// the rest still waits on the link's side, in the kernel: a stop of the
// link drops that (held(), take_all()).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "utils/bytes.hpp"
#include "utils/unique_fd.hpp"

namespace qel_test_support {

class SilentLine {
public:
    enum class Kind { Pty, Tcp };

    explicit SilentLine(Kind kind) : kind_(kind) {
        if (kind == Kind::Pty) {
            far_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
            if (!far_ || ::grantpt(far_.get()) != 0 || ::unlockpt(far_.get()) != 0) {
                throw std::runtime_error("posix_openpt failed");
            }
            address_ = ::ptsname(far_.get());
            // Held open until take_all(), so that the tty keeps its settings
            // between the link's opens. The link puts it in raw mode itself.
            keep_.reset(::open(address_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
            return;
        }
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int small = 4096;  // inherited by the accepted connection
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        auto* sa = reinterpret_cast<sockaddr*>(&a);
        if (::bind(listener_.get(), sa, sizeof a) != 0 || ::listen(listener_.get(), 1) != 0 ||
            ::getsockname(listener_.get(), sa, &len) != 0) {
            throw std::runtime_error("listen failed");
        }
        address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }

    Kind kind() const { return kind_; }
    // Where the link connects: the tty's path, or "127.0.0.1:port".
    const std::string& address() const { return address_; }

    // Waits until the link's first bytes wait at the far end, taking none
    // (TCP: the link's connection is accepted first). false on time-out.
    bool wait_for_bytes(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        return accepted(deadline) && readable(far_.get(), deadline);
    }

    // The bytes the far end holds unread now (FIONREAD): what has reached
    // the controller's side. 0 before the link connected.
    std::size_t held() {
        int n = 0;
        if (!accepted(std::chrono::steady_clock::now() + std::chrono::seconds(5)) ||
            ::ioctl(far_.get(), FIONREAD, &n) != 0) {
            return 0;
        }
        return static_cast<std::size_t>(n);
    }

    // Everything that reaches the far end, once the link has closed its end:
    // read until the line ends (TCP: the link's close or reset; the pty:
    // once every end of its tty is closed, after what the kernel still held
    // for it), within `timeout`. Call once.
    qel_api_utils::Bytes take_all(std::chrono::milliseconds timeout) {
        qel_api_utils::Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        if (!accepted(deadline)) return out;
        keep_.reset();
        std::uint8_t buf[65536];
        for (;;) {
            ssize_t n = ::read(far_.get(), buf, sizeof buf);
            if (n > 0) {
                out.insert(out.end(), buf, buf + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The end: a socket's close (0) or reset, the pty's EIO.
            if (n == 0 || errno != EAGAIN) return out;
            if (!readable(far_.get(), deadline)) return out;
        }
    }

private:
    // The far end is there: on TCP, the link's connection accepted.
    bool accepted(std::chrono::steady_clock::time_point deadline) {
        if (far_) return true;
        if (!readable(listener_.get(), deadline)) return false;
        far_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        return far_.valid();
    }

    static bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    }

    Kind kind_;
    std::string address_;
    qel_api_utils::UniqueFd listener_;
    qel_api_utils::UniqueFd far_;   // the pty's master, or the accepted connection
    qel_api_utils::UniqueFd keep_;  // the pty's tty, held open
};

}  // namespace qel_test_support
