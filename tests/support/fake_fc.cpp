#include "fake_fc.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace qel_test_support {

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kDxlWrite = 0x3000;
constexpr std::uint16_t kDxlRead = 0x3001;
constexpr auto kByteTime = std::chrono::nanoseconds(86'806);  // 10 bits at 115200 baud

struct Le {
    Bytes b;
    Le& u8(unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); return *this; }
    Le& u16(unsigned v) { u8(v & 0xFF); return u8((v >> 8) & 0xFF); }
    Le& u32(std::uint32_t v) { u16(v & 0xFFFF); return u16(v >> 16); }
    Le& i16(int v) { return u16(static_cast<std::uint16_t>(v)); }
    Le& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Le& f32(float f) { std::uint32_t v; std::memcpy(&v, &f, 4); return u32(v); }
    Le& text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
};

struct CannedReply {
    std::uint16_t code;
    Bytes payload;
};

// Plausible telemetry of a quadcopter at rest, one row per MSP code.
std::vector<CannedReply> default_replies() {
    return {
        {1, Le().u8(0).u8(2).u8(5).b},                                                    // API version
        {3, Le().u8(7).u8(1).u8(0).b},                                                    // FC version
        {4, Le().text("TN68").u16(1).u8(0).u8(0).u8(9).text("TN68_FAKE").b},              // board info
        {5, Le().text("Dec 12 2026").text("12:00:00").text("abcdef0").b},                 // build info
        {10, Le().text("fake-fc").b},                                                     // craft name
        {12, Le().u8(1).u16(200).u16(150).u16(300).u16(50).u8(1).u8(0).u16(1500).b},      // nav poshold
        {46, Le().u16(0).u8(255).u8(255).u16(120).u8(255).u8(128).b},                     // LED colours
        {48, Le().u32(0x00010203).u32(0x00040506).b},                                     // LED strip
        {58, Le().i32(123).b},                                                            // sonar altitude
        {101, Le().u16(2500).u16(0).u16(0x23).u32(1).u8(0).b},                            // status
        {102, Le().i16(1).i16(-2).i16(512).i16(3).i16(-4).i16(5).i16(100).i16(-100).i16(200).b},  // raw IMU
        {104, Le().u16(1000).u16(1000).u16(1000).u16(1000).b},                            // motors
        {105, Le().u16(1500).u16(1500).u16(1000).u16(1500).u16(1000).u16(1000).u16(1000).u16(1000).b},  // RC
        {108, Le().i16(12).i16(-34).i16(180).b},                                          // attitude
        {109, Le().i32(1050).i16(-3).i32(1000).b},                                        // altitude
        {110, Le().u8(126).u16(1250).u16(900).u16(1520).b},                               // analog
        {121, Le().u8(0).u8(1).u8(2).u8(3).u8(4).u16(0).b},                               // nav status
        {127, Le().u8(0).u8(1).u8(2).u8(1).u8(2).u8(3).b},                                // LED mode colours
        {130, Le().u8(4).u16(2200).u8(1).u16(126).i16(90).u8(0).u16(1520).b},             // battery state
        {150, Le().u16(2500).u16(0).u16(0x23).u32(1).u8(0).u16(5).u16(0).u8(1).b},        // status ex
        {151, Le().u8(1).u8(1).u8(1).u8(1).u8(0).u8(0).u8(1).u8(0).u8(0).b},              // sensor status
        {160, Le().u32(0x11223344).u32(0x55667788).u32(0x99AABBCC).b},                    // UID
        {222, Le().i32(1000).i32(-2000).i32(1500).b},                                     // position
        {223, Le().i32(10).i32(-20).i32(0).b},                                            // velocity
        {0x1F01, Le().u8(100).i32(1234).b},                                               // rangefinder
        {0x1F02, Le().u8(200).i32(5).i32(-5).b},                                          // optic flow
        {0x1F05, Le().u8(0).u32(123456).f32(101325.0f).i32(2150).b},                      // barometer
        {0x2001, Le().u8(150).i16(1).i16(2).i16(3).i16(4).b},                             // iNav optical flow
        {0x2002, Le().u8(1).u16(1250).i16(90).u32(500).u32(1000).u32(2000).u8(80).u8(0).u8(99).b},  // iNav analog
        {0x2220, Le().i16(10).i16(-20).i16(900).i32(1000).i16(5).i32(-2000).i16(-5).i32(1500).i16(0).b},  // local pose
    };
}

// Waits until `t` on the dot: a timed sleep can end tens of microseconds
// late, a good part of a byte time, so the last stretch is a busy wait.
void wait_until_precisely(std::chrono::steady_clock::time_point t) {
    constexpr auto kTimerLateness = std::chrono::microseconds(100);
    if (t - std::chrono::steady_clock::now() > kTimerLateness) std::this_thread::sleep_until(t - kTimerLateness);
    while (std::chrono::steady_clock::now() < t) {
    }
}

}  // namespace

std::uint8_t FakeFc::crc8(const std::uint8_t* data, std::size_t n) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0xD5) : static_cast<std::uint8_t>(crc << 1);
    }
    return crc;
}

Bytes FakeFc::frame(int version, std::uint8_t direction, std::uint16_t code, const Bytes& payload) {
    Bytes f;
    if (version == 1) {
        f = {'$', 'M', direction};
        std::size_t from = f.size();
        if (payload.size() < 255) {
            f.push_back(static_cast<std::uint8_t>(payload.size()));
            f.push_back(static_cast<std::uint8_t>(code));
        } else {  // jumbo
            f.push_back(255);
            f.push_back(static_cast<std::uint8_t>(code));
            f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
            f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        }
        f.insert(f.end(), payload.begin(), payload.end());
        std::uint8_t x = 0;
        for (std::size_t i = from; i < f.size(); ++i) x ^= f[i];
        f.push_back(x);
        return f;
    }
    f = {'$', 'X', direction, 0, static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8),
         static_cast<std::uint8_t>(payload.size() & 0xFF), static_cast<std::uint8_t>(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(crc8(f.data() + 3, f.size() - 3));
    return f;
}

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

std::string FakeFc::open_pty(bool paced) {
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
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {conn.get(), POLLIN, 0}};
        int r = ::poll(fds, conn ? 2 : 1, 50);
        if (r <= 0) continue;
        if (fds[0].revents & POLLIN) {
            int fresh = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fresh >= 0) {
                // A new connection replaces the old one, as on a bridge that
                // serves one client.
                std::lock_guard lock(mutex_);
                if (conn) ++closed_;
                conn.reset(fresh);
                current_fd_ = conn.get();
                in.clear();
                ++accepted_;
            }
            continue;
        }
        if (conn && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::uint8_t buf[4096];
            ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
            bool keep = n > 0;
            if (keep) {
                in.insert(in.end(), buf, buf + n);
                keep = process(in, nullptr, conn.get());
            }
            if (!keep) {
                {
                    std::lock_guard lock(mutex_);
                    if (current_fd_ == conn.get()) current_fd_ = -1;
                    conn.reset();
                    ++closed_;
                }
                changed_.notify_all();
                in.clear();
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
    while (!stopping_) {
        pollfd p{pty_master_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r <= 0 || !(p.revents & POLLIN)) continue;
        std::uint8_t buf[4096];
        ssize_t n = ::read(pty_master_.get(), buf, sizeof buf);
        if (n <= 0) continue;
        in.insert(in.end(), buf, buf + n);
        // The pty hands over a whole write at once; a line carries one byte
        // after the other, each taking a byte time, from the moment the
        // first one shows up (or the line is free again).
        if (!paced) {
            process(in, nullptr, pty_master_.get());
            continue;
        }
        const auto start = std::max(Clock::now(), line_in_free_);
        for (ssize_t i = 0; i < n; ++i) landed.push_back(start + kByteTime * (i + 1));
        line_in_free_ = start + kByteTime * n;
        process(in, &landed, pty_master_.get());
    }
}

bool FakeFc::process(Bytes& in, std::vector<Clock::time_point>* landed, int fd) {
    auto consume = [&](std::size_t n) {
        in.erase(in.begin(), in.begin() + static_cast<long>(n));
        if (landed) landed->erase(landed->begin(), landed->begin() + static_cast<long>(n));
    };
    std::size_t pos = 0;
    while (pos < in.size()) {
        if (in[pos] != '$') {
            ++pos;
            continue;
        }
        std::size_t left = in.size() - pos;
        if (left < 3) break;
        const std::uint8_t kind = in[pos + 1];
        if (kind != 'M' && kind != 'X') {
            ++pos;
            continue;
        }
        ReceivedFrame f;
        f.direction = in[pos + 2];
        std::size_t total = 0;
        if (kind == 'M') {
            if (left < 6) break;
            std::size_t len = in[pos + 3];
            f.version = 1;
            f.code = in[pos + 4];
            total = 6 + len;
            if (left < total) break;
            std::uint8_t x = 0;
            for (std::size_t i = 3; i < 5 + len; ++i) x ^= in[pos + i];
            if (x != in[pos + 5 + len]) {  // corrupt request: skip it
                pos += total;
                continue;
            }
            f.payload.assign(in.begin() + static_cast<long>(pos + 5), in.begin() + static_cast<long>(pos + 5 + len));
        } else {
            if (left < 9) break;
            f.version = 2;
            f.flag = in[pos + 3];
            f.code = static_cast<std::uint16_t>(in[pos + 4] | (in[pos + 5] << 8));
            std::size_t len = in[pos + 6] | (in[pos + 7] << 8);
            total = 9 + len;
            if (left < total) break;
            if (crc8(in.data() + pos + 3, 5 + len) != in[pos + 8 + len]) {
                pos += total;
                continue;
            }
            f.payload.assign(in.begin() + static_cast<long>(pos + 8), in.begin() + static_cast<long>(pos + 8 + len));
        }
        pos += total;
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(f);
        }
        changed_.notify_all();
        // A paced line answers once the request's last byte is in.
        std::optional<Clock::time_point> request_end;
        if (landed) request_end = (*landed)[pos - 1];
        if (f.version == 2 && f.flag == 1) {
            if (f.code == kDxlWrite) handle_dxl_set(f.payload);
            answer_set(f, fd, request_end);  // as a rule, SETs are not answered
            continue;
        }
        if (!answer(f, fd, request_end)) {
            consume(in.size());
            return false;
        }
    }
    consume(std::min(pos, in.size()));
    return true;
}

std::optional<Fault> FakeFc::take_fault(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(code);
    if (it == faults_.end()) return std::nullopt;
    Fault fault = it->second;
    if (fault.once) faults_.erase(it);
    return fault;
}

bool FakeFc::pause(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, time, [&] { return stopping_.load(); });
}

void FakeFc::answer_set(const ReceivedFrame& req, int fd, std::optional<Clock::time_point> request_end) {
    const auto fault = take_fault(req.code);
    if (!fault || fault->kind != FaultKind::AnswerSet) return;
    if (!pause(fault->delay)) return;
    write_out(fd, frame(2, '>', req.code, {}), request_end.has_value(),
              fault->delay.count() ? std::nullopt : request_end);
}

bool FakeFc::answer(const ReceivedFrame& req, int fd, std::optional<Clock::time_point> request_end) {
    const bool paced = request_end.has_value();
    std::optional<Bytes> payload;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !held_[req.code]; });
        if (stopping_) return false;
    }
    const Fault fault = take_fault(req.code).value_or(Fault{});
    {
        std::lock_guard lock(mutex_);
        if (req.code == kDxlRead) {
            payload = std::exchange(dxl_pending_, {});
        } else if (auto it = replies_.find(req.code); it != replies_.end()) {
            payload = it->second;
        }
    }
    // The reply's bytes are timed from the request's end, not from when this
    // sleep happens to end.
    if (paced) std::this_thread::sleep_until(*request_end);
    if (!payload || fault.kind == FaultKind::NoReply) return true;

    const int version = req.version;
    const std::uint16_t code = req.code;
    auto other_payload = [&] {
        std::lock_guard lock(mutex_);
        auto it = replies_.find(fault.other_code);
        return it != replies_.end() ? it->second : Bytes{};
    };
    Bytes out;
    switch (fault.kind) {
        case FaultKind::None:
        case FaultKind::NoReply:
        case FaultKind::Delay:
        case FaultKind::Split:
        case FaultKind::Partial:
        case FaultKind::CloseAfterReply:
        case FaultKind::AnswerSet:
            out = frame(version, '>', code, *payload);
            break;
        case FaultKind::ErrorDirection: out = frame(version, '!', code, *payload); break;
        case FaultKind::BadChecksum:
            out = frame(version, '>', code, *payload);
            out.back() ^= 0xFF;
            break;
        case FaultKind::OtherCode: out = frame(version, '>', fault.other_code, other_payload()); break;
        case FaultKind::OtherCodeFirst: {
            out = frame(version, '>', fault.other_code, other_payload());
            Bytes right = frame(version, '>', code, *payload);
            if (fault.delay.count()) {
                write_out(fd, out, paced, request_end);
                if (!pause(fault.delay)) return false;
                write_out(fd, right, paced);
                return true;
            }
            out.insert(out.end(), right.begin(), right.end());
            break;
        }
        case FaultKind::TwoFrames: {
            out = frame(version, '>', code, *payload);
            Bytes second = frame(version, '>', code, fault.second_payload);
            out.insert(out.end(), second.begin(), second.end());
            break;
        }
        case FaultKind::Garbage:
            out = {0x00, 0x11, 'x', 0x24, 0x13};
            for (auto b : frame(version, '>', code, *payload)) out.push_back(b);
            break;
        case FaultKind::StrayPrefix:
            out = {'$', 'M'};
            for (auto b : frame(version, '>', code, *payload)) out.push_back(b);
            break;
        case FaultKind::Close: return false;
        case FaultKind::EmptyPayload: out = frame(version, '>', code, {}); break;
    }
    if (fault.kind == FaultKind::Partial) out.resize(std::min(out.size(), fault.partial_bytes));
    if (fault.kind == FaultKind::Delay && !pause(fault.delay)) return false;
    if (fault.kind == FaultKind::Split) {
        std::size_t half = out.size() / 2;
        write_out(fd, Bytes(out.begin(), out.begin() + static_cast<long>(half)), paced);
        std::this_thread::sleep_for(fault.delay.count() ? fault.delay : 20ms);
        write_out(fd, Bytes(out.begin() + static_cast<long>(half), out.end()), paced);
        return true;
    }
    write_out(fd, out, paced, fault.kind == FaultKind::Delay ? std::nullopt : request_end);
    return fault.kind != FaultKind::CloseAfterReply;
}

void FakeFc::write_out(int fd, const Bytes& bytes, bool paced, std::optional<Clock::time_point> from) {
    if (!paced) {
        // One write of the whole reply, as a bridge that forwards whole frames.
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
        return;
    }
    // Byte by byte at the line rate: each byte is handed over once its
    // byte time on the line has passed, after whatever was sent before it.
    // A byte handed over late is caught up with by the next ones; only the
    // last one's lateness would stretch the line, so that one is on the dot.
    const auto start = std::max(from.value_or(Clock::now()), line_out_free_);
    line_out_free_ = start + kByteTime * bytes.size();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto due = start + kByteTime * (i + 1);
        if (i + 1 == bytes.size()) {
            wait_until_precisely(due);
        } else {
            std::this_thread::sleep_until(due);
        }
        if (::write(fd, &bytes[i], 1) != 1) return;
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

bool FakeFc::wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_ >= n; });
}

// ---- Dynamixel bus ----

void FakeFc::add_dxl_device(std::uint8_t id) {
    std::lock_guard lock(mutex_);
    dxl_[id];
}

void FakeFc::set_dxl_register(std::uint8_t id, std::uint8_t addr, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    dxl_[id].regs[addr] = value;
}

std::uint8_t FakeFc::dxl_register(std::uint8_t id, std::uint8_t addr) const {
    std::lock_guard lock(mutex_);
    auto it = dxl_.find(id);
    return it == dxl_.end() ? 0 : it->second.regs[addr];
}

void FakeFc::set_dxl_error(std::uint8_t id, std::uint8_t error_byte) {
    std::lock_guard lock(mutex_);
    dxl_[id].error = error_byte;
}

void FakeFc::set_dxl_fault(std::uint8_t id, DxlFault fault) {
    std::lock_guard lock(mutex_);
    dxl_[id].fault = fault;
}

Bytes FakeFc::dxl_status(std::uint8_t id, std::uint8_t error, const Bytes& params) const {
    Bytes p = {0xFF, 0xFF, id, static_cast<std::uint8_t>(params.size() + 2), error};
    p.insert(p.end(), params.begin(), params.end());
    unsigned sum = 0;
    for (std::size_t i = 2; i < p.size(); ++i) sum += p[i];
    p.push_back(static_cast<std::uint8_t>(~sum & 0xFF));
    return p;
}

void FakeFc::handle_dxl_set(const Bytes& packet) {
    std::lock_guard lock(mutex_);
    dxl_pending_.clear();
    // FF FF id len instr params... checksum, len = params + 2
    if (packet.size() < 6 || packet[0] != 0xFF || packet[1] != 0xFF) return;
    if (packet.size() != static_cast<std::size_t>(packet[3]) + 4) return;
    unsigned sum = 0;
    for (std::size_t i = 2; i + 1 < packet.size(); ++i) sum += packet[i];
    if (static_cast<std::uint8_t>(~sum & 0xFF) != packet.back()) return;
    const std::uint8_t id = packet[2];
    const std::uint8_t instr = packet[4];
    Bytes params(packet.begin() + 5, packet.end() - 1);
    auto it = dxl_.find(id);
    if (it == dxl_.end()) return;  // nobody answers: empty reply
    DxlDevice& dev = it->second;

    Bytes data;
    if (instr == 2 && params.size() >= 2) {  // READ addr count
        for (unsigned i = 0; i < params[1]; ++i) data.push_back(dev.regs[(params[0] + i) & 0xFF]);
    } else if (instr == 3 && !params.empty()) {  // WRITE addr data...
        for (std::size_t i = 1; i < params.size(); ++i) dev.regs[(params[0] + i - 1) & 0xFF] = params[i];
    } else if (instr != 1) {
        return;
    }
    Bytes status = dxl_status(id, dev.error, data);
    switch (dev.fault) {
        case DxlFault::None: break;
        case DxlFault::BadChecksum: status.back() ^= 0xFF; break;
        case DxlFault::Truncated: status.resize(5); break;
        case DxlFault::WrongHeader: status[0] = 0xFE; break;
        case DxlFault::ShortLength: status[3] = 1; break;
        case DxlFault::FewerParams:
            if (!data.empty()) data.pop_back();
            status = dxl_status(id, dev.error, data);
            break;
        case DxlFault::OtherId: status = dxl_status(static_cast<std::uint8_t>(id + 1), dev.error, data); break;
        case DxlFault::Stale: {
            Bytes previous = dev.last_status;
            dev.last_status = status;
            dxl_pending_ = previous;
            return;
        }
    }
    dev.last_status = status;
    dxl_pending_ = status;
}

}  // namespace qel_test_support
