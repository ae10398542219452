#include "fake_fc.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "fake_fc_replies.hpp"

namespace qel_test_support {

namespace {

// Waits until `t` on the dot: a timed sleep can end tens of microseconds
// late, a good part of a byte time, so the last stretch is a busy wait.
void wait_until_precisely(std::chrono::steady_clock::time_point t) {
    constexpr auto kTimerLateness = std::chrono::microseconds(100);
    if (t - std::chrono::steady_clock::now() > kTimerLateness) std::this_thread::sleep_until(t - kTimerLateness);
    while (std::chrono::steady_clock::now() < t) {
    }
}

}  // namespace

FakeFc::FakeFc() {
    for (auto& row : default_replies()) replies_[row.code] = std::move(row.payload);
    // Two devices on the bus, with a model number at 0 and data at 24..27.
    for (std::uint8_t id : {1, 2}) {
        add_dxl_device(id);
        set_dxl_register(id, 0, 0x34);
        set_dxl_register(id, 1, 0x12);
        for (std::uint8_t a = 24; a < 52; ++a) set_dxl_register(id, a, a);
    }
}

FakeFc::~FakeFc() { stop(); }

void FakeFc::stop() {
    stopping_ = true;
    changed_.notify_all();
    if (tcp_thread_.joinable()) tcp_thread_.join();
    if (pty_thread_.joinable()) pty_thread_.join();
    listen_fd_.reset();
    pty_master_.reset();
    pty_slave_keep_.reset();
}

std::uint16_t FakeFc::listen_tcp(std::uint16_t port) {
    listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_fd_) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Inherited by every connection it accepts.
    if (receive_buffer_ > 0 &&
        ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_) != 0) {
        throw std::runtime_error(std::string("SO_RCVBUF failed: ") + std::strerror(errno));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
    }
    if (::listen(listen_fd_.get(), 8) != 0) throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    tcp_thread_ = std::thread([this] { serve_tcp(); });
    return ntohs(a.sin_port);
}

std::string FakeFc::open_pty(bool paced, std::uint32_t baud_rate) {
    if (paced && baud_rate == 0) throw std::invalid_argument("a paced line needs a baud rate");
    if (paced) byte_time_ = std::chrono::nanoseconds(10'000'000'000LL / baud_rate);
    pty_master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty_master_ || ::grantpt(pty_master_.get()) != 0 || ::unlockpt(pty_master_.get()) != 0) {
        throw std::runtime_error("posix_openpt failed");
    }
    std::string path = ::ptsname(pty_master_.get());
    // Keep the tty open ourselves: the pty then survives the transmitter
    // closing and reopening it, and starts out raw (no echo).
    pty_slave_keep_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio{};
    ::tcgetattr(pty_slave_keep_.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(pty_slave_keep_.get(), TCSANOW, &tio);
    {
        std::lock_guard lock(mutex_);
        current_fd_ = pty_master_.get();
    }
    pty_thread_ = std::thread([this, paced] { serve_pty(paced); });
    return path;
}

void FakeFc::serve_tcp() {
    qel_api_utils::UniqueFd conn;
    Bytes in;
    FirmwareParser parser;  // the controller's: outlives every connection
    // Closes the connection; `end` is how the peer ended it, when it did.
    auto close_conn = [&](std::optional<LineEnd> end) {
        {
            std::lock_guard lock(mutex_);
            if (end) line_ends_.push_back(*end);
            if (current_fd_ == conn.get()) current_fd_ = -1;
            conn.reset();
            ++closed_;
        }
        changed_.notify_all();
        in.clear();
    };
    while (!stopping_) {
        if (stalled_) {
            if (!idle_stalled(conn.get())) break;
            continue;
        }
        // Commands taken while deferred are carried out once that ends.
        if (conn && !in.empty() && !deferring() && !process(in, nullptr, conn.get(), parser)) {
            close_conn(std::nullopt);
            continue;
        }
        pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {conn.get(), POLLIN, 0}};
        int r = ::poll(fds, conn ? 2 : 1, 50);
        if (r <= 0) continue;
        if (fds[0].revents & POLLIN) {
            int fresh = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fresh >= 0) {
                // Each answer goes out at once, also one right after another
                // (a SET's answer, then a GET's reply).
                int one = 1;
                ::setsockopt(fresh, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // A new connection replaces the old one, as on a bridge that
                // serves one client.
                {
                    std::lock_guard lock(mutex_);
                    if (conn) ++closed_;
                    conn.reset(fresh);
                    current_fd_ = conn.get();
                    in.clear();
                    ++accepted_;
                    earlier_now_ = std::exchange(earlier_at_accept_, {});
                    earlier_due_ = std::exchange(earlier_before_reply_, {});
                }
                if (!answer_earlier(earlier_now_, conn.get(), std::nullopt)) break;
            }
            continue;
        }
        if (conn && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::uint8_t buf[4096];
            const auto n = take_input(conn.get(), buf, sizeof buf);
            if (!n || (*n < 0 && errno == EINTR)) continue;
            bool keep = *n > 0;
            if (keep) {
                took(static_cast<std::size_t>(*n));
                in.insert(in.end(), buf, buf + *n);
                keep = deferring() || process(in, nullptr, conn.get(), parser);
            }
            if (!keep) {
                close_conn(*n > 0 ? std::nullopt : std::optional(*n == 0 ? LineEnd::Closed : LineEnd::Reset));
            }
        }
    }
}

void FakeFc::serve_pty(bool paced) {
    // Byte times of 86.8 µs need sleeps far finer than the default 50 µs
    // timer slack.
    if (paced) ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    Bytes in;
    std::vector<Clock::time_point> landed;  // when each byte of `in` was fully on our side of the line
    FirmwareParser parser;
    while (!stopping_) {
        if (stalled_) {
            if (!idle_stalled(pty_master_.get())) break;
            continue;
        }
        // The bytes taken last must cross the line before more are taken:
        // meanwhile the writer's bytes wait in the pty's buffer.
        if (paced) {
            const auto behind = std::chrono::ceil<std::chrono::milliseconds>(line_in_free_ - Clock::now());
            if (behind.count() > 0 && !pause(behind)) break;
        }
        if (!in.empty() && !deferring()) process(in, paced ? &landed : nullptr, pty_master_.get(), parser);
        pollfd p{pty_master_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r <= 0 || !(p.revents & POLLIN)) continue;
        std::uint8_t buf[4096];
        const auto taken = take_input(pty_master_.get(), buf, sizeof buf);
        if (!taken || *taken <= 0) continue;
        const ssize_t n = *taken;
        took(static_cast<std::size_t>(n));
        in.insert(in.end(), buf, buf + n);
        // The pty hands over a whole write at once; a line carries one byte
        // after the other, each taking a byte time, from the moment the
        // first one shows up (or the line is free again).
        if (!paced) {
            if (!deferring()) process(in, nullptr, pty_master_.get(), parser);
            continue;
        }
        const auto start = std::max(Clock::now(), line_in_free_);
        for (ssize_t i = 0; i < n; ++i) landed.push_back(start + byte_time_ * (i + 1));
        line_in_free_ = start + byte_time_ * n;
        if (!deferring()) process(in, &landed, pty_master_.get(), parser);
    }
}

bool FakeFc::write_out(int fd, const Bytes& bytes, bool paced, std::optional<Clock::time_point> from) {
    if (!paced) {
        // One write of the whole reply, as a bridge that forwards whole frames.
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Byte by byte at the line rate: each byte is handed over once its
    // byte time on the line has passed, after whatever was sent before it.
    // A byte handed over late is caught up with by the next ones; only the
    // last one's lateness would stretch the line, so that one is on the dot.
    const auto start = std::max(from.value_or(Clock::now()), line_out_free_);
    line_out_free_ = start + byte_time_ * bytes.size();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto due = start + byte_time_ * (i + 1);
        if (i + 1 == bytes.size()) {
            wait_until_precisely(due);
        } else {
            std::this_thread::sleep_until(due);
        }
        if (::write(fd, &bytes[i], 1) != 1) return false;
    }
    return true;
}

void FakeFc::answer_earlier_sets(std::vector<std::uint16_t> at_accept, std::vector<std::uint16_t> before_reply) {
    std::lock_guard lock(mutex_);
    earlier_at_accept_ = std::move(at_accept);
    earlier_before_reply_ = std::move(before_reply);
    earlier_now_.clear();
    earlier_due_.clear();
}

void FakeFc::defer_commands_until(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    defer_until_ = bytes;
}

bool FakeFc::deferring() const {
    std::lock_guard lock(mutex_);
    return bytes_taken_ < defer_until_;
}

void FakeFc::command_cycle(std::chrono::milliseconds cycle) {
    std::lock_guard lock(mutex_);
    cycle_ = cycle;
}

bool FakeFc::carry_out(std::optional<Clock::time_point>& at) {
    Clock::time_point due;
    {
        std::lock_guard lock(mutex_);
        if (cycle_.count() == 0) return true;
        due = std::max(at.value_or(Clock::now()), last_cycle_ + cycle_);
        last_cycle_ = due;
    }
    if (at) at = due;
    return pause_until(due);
}

bool FakeFc::answer_earlier(std::vector<std::uint16_t>& due, int fd, std::optional<Clock::time_point> at) {
    for (;;) {
        std::uint16_t code;
        {
            std::lock_guard lock(mutex_);
            if (due.empty()) return true;
            code = due.front();
            due.erase(due.begin());
        }
        if (!carry_out(at)) return false;
        if (!write_out(fd, frame(2, '>', code, {}), at.has_value(), at)) {
            // The line is gone (the host closed it), and so are the answers
            // it was due.
            std::lock_guard lock(mutex_);
            due.clear();
            return true;
        }
    }
}

void FakeFc::set_reply(std::uint16_t code, Bytes payload) {
    std::lock_guard lock(mutex_);
    replies_[code] = std::move(payload);
}

void FakeFc::remove_reply(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    replies_.erase(code);
}

void FakeFc::set_fault(std::uint16_t code, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[code] = std::move(fault);
}

void FakeFc::clear_fault(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    faults_.erase(code);
}

void FakeFc::hold(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    held_[code] = true;
}

void FakeFc::release(std::uint16_t code) {
    {
        std::lock_guard lock(mutex_);
        held_[code] = false;
    }
    changed_.notify_all();
}

void FakeFc::stall() {
    // Under the lock of take_input(): a read in progress ends first, and no
    // later one starts.
    std::lock_guard lock(mutex_);
    stalled_ = true;
}

std::optional<ssize_t> FakeFc::take_input(int fd, std::uint8_t* buf, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (stalled_) return std::nullopt;
    return ::read(fd, buf, size);
}

void FakeFc::resume() {
    {
        std::lock_guard lock(mutex_);
        stalled_input_ = false;
        stalled_ = false;
    }
    changed_.notify_all();
}

bool FakeFc::wait_for_stalled_input(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return stalled_input_ || stopping_.load() || !stalled_.load(); });
    return stalled_input_;
}

bool FakeFc::idle_stalled(int fd) {
    bool noted;
    {
        std::lock_guard lock(mutex_);
        noted = stalled_input_;
    }
    if (noted || fd < 0) return pause(std::chrono::milliseconds(50));
    // Readable is enough: the bytes stay where they are.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
        {
            std::lock_guard lock(mutex_);
            stalled_input_ = true;
        }
        changed_.notify_all();
    }
    return !stopping_;
}

std::size_t FakeFc::held() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    if (current_fd_ < 0 || ::ioctl(current_fd_, FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
}

void FakeFc::send_unsolicited(const Bytes& bytes) {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = current_fd_;
    }
    if (fd >= 0) write_out(fd, bytes, false);
}

void FakeFc::drop_connection() {
    std::lock_guard lock(mutex_);
    if (current_fd_ >= 0 && current_fd_ != pty_master_.get()) ::shutdown(current_fd_, SHUT_RDWR);
}

std::vector<ReceivedFrame> FakeFc::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::size_t FakeFc::frame_count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

bool FakeFc::wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

bool FakeFc::wait_for_bytes(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return bytes_taken_ >= n; });
}

void FakeFc::took(std::size_t n) {
    {
        std::lock_guard lock(mutex_);
        bytes_taken_ += n;
    }
    changed_.notify_all();
}

bool FakeFc::wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_ >= n; });
}

std::vector<LineEnd> FakeFc::line_ends() const {
    std::lock_guard lock(mutex_);
    return line_ends_;
}

}  // namespace qel_test_support
