#pragma once
// The owner of one file descriptor (a socket, an eventfd, a tty): closes it
// when destroyed or reset. Move-only; -1 means it owns nothing. Not
// synchronised: one thread at a time, like the descriptor's other users.

#include <unistd.h>

#include <cassert>
#include <utility>

namespace qel_api_utils {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up unclosed; the caller owns it from now on.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor held (if any) and takes `fd`. A failed close is
    // not retried: on Linux the descriptor is gone either way.
    void reset(int fd = -1) noexcept {
        assert(fd < 0 || fd != fd_);
        const int old = std::exchange(fd_, fd);
        if (old >= 0) ::close(old);
    }

private:
    int fd_ = -1;
};

}  // namespace qel_api_utils
