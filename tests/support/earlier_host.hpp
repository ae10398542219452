#pragma once
// An earlier run of the link that went away mid-frame (a stop, a crash, a
// cable pulled): the first bytes of a frame, written from the host's side of
// the line, and nothing after them.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "support/ports.hpp"
#include "utils/bytes.hpp"
#include "utils/unique_fd.hpp"

namespace qel_test_support {

namespace detail {

inline void write_whole(int fd, const qel_api_utils::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace detail

// Over a TCP connection to 127.0.0.1:port, closed after the bytes.
inline void leave_on_tcp(std::uint16_t port, const qel_api_utils::Bytes& bytes) {
    detail::LoopbackAddr addr(Loopback::V4, port);
    qel_api_utils::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s || ::connect(s.get(), addr.get(), addr.len) != 0) {
        throw std::runtime_error("connect failed");
    }
    detail::write_whole(s.get(), bytes);
}

// Through the tty at `path`, closed after the bytes.
inline void leave_on_tty(const std::string& path, const qel_api_utils::Bytes& bytes) {
    qel_api_utils::UniqueFd tty(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) throw std::runtime_error("open failed");
    detail::write_whole(tty.get(), bytes);
}

}  // namespace qel_test_support
