#include "msp/transmitters/serial.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "msp/detail/fd_io.hpp"
#include "msp/detail/resync.hpp"
#include "msp/detail/stop_signal.hpp"

namespace qel_api_msp::transmitters::serial {

namespace {

using qel_api_utils::IoError;
using qel_api_utils::IoResult;

constexpr std::size_t kReplyLimit = 2048;
constexpr std::chrono::milliseconds kReadTimeout{200};

struct BaudRow {
    std::uint32_t rate;
    speed_t constant;
};
constexpr BaudRow kBaudTable[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Setup failures are reported as kind Other with the system's text.
IoError setup_error(int err) { return IoError::other(qel_api_utils::os_error_text(err)); }

// How long `bytes` take on the line at `baud_rate` (8N1: 10 bits a byte).
std::chrono::milliseconds line_time(std::size_t bytes, std::uint32_t baud_rate) {
    if (baud_rate == 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds((bytes * 10 * 1000 + baud_rate - 1) / baud_rate);
}

}  // namespace

SerialTransmitter::SerialTransmitter(qel_api_utils::UniqueFd fd, int stop_fd)
    : fd_(std::move(fd)), stop_fd_(stop_fd), late_(kReadTimeout) {}

SerialTransmitter::~SerialTransmitter() {
    // A stop drops what the tty driver still holds (a frame being written,
    // SETs the controller has not read yet), whatever the worker was doing
    // when it came: nothing reaches the line after the stop, and the close
    // does not wait for a stalled line to drain (a USB serial driver's
    // closing wait is 30 s).
    if (detail::has_stopped(stop_fd_)) (void)::tcflush(fd_.get(), TCOFLUSH);
}

IoResult<std::unique_ptr<SerialTransmitter>> SerialTransmitter::create(const std::string& path,
                                                                      std::uint32_t baud_rate, int stop_fd) {
    // Closed again on every failure below. Non-blocking for good: a tty
    // without CLOCAL yet would hold open() until the modem's carrier comes,
    // and a write to a line that takes nothing would hold the thread, where
    // no stop can reach either. Every wait is a poll beside the stop.
    qel_api_utils::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return setup_error(errno);

    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0) return setup_error(errno);
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads never block in the driver; every wait is a poll with a time-out.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const BaudRow* standard = nullptr;
    for (const auto& row : kBaudTable) {
        if (row.rate == baud_rate) standard = &row;
    }
    if (standard) {
        ::cfsetispeed(&tio, standard->constant);
        ::cfsetospeed(&tio, standard->constant);
    }
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return setup_error(errno);
    if (!standard) {
        if (auto r = detail::set_custom_baud(fd.get(), baud_rate); !r.ok()) return IoError::other(r.error().text);
    }
    std::unique_ptr<SerialTransmitter> tx(new SerialTransmitter(std::move(fd), stop_fd));
    // The controller's parser may hold a frame cut short before: the resync
    // run brings it to a frame boundary. The first request waits until the
    // run has crossed the line, so that its reply's time-out starts with
    // the request itself (the run takes 22.3 ms at 115200 baud and 267.7 ms
    // at 9600; the wait rounds that up to the millisecond).
    if (auto r = detail::write_all(tx->fd_.get(), stop_fd, detail::kResyncRun, false); !r.ok()) {
        if (detail::is_stopped(r.error())) return std::move(r).error();
        return IoError::other(r.error().text);
    }
    if (detail::wait_stopped(stop_fd, line_time(detail::kResyncLength, baud_rate))) return detail::stopped_io_error();
    return tx;
}

IoResult<void> SerialTransmitter::send(qel_api_utils::ByteView frame) {
    return detail::write_all(fd_.get(), stop_fd_, frame, false);
}

IoResult<std::size_t> SerialTransmitter::request(qel_api_utils::ByteView frame,
                                                 qel_api_utils::traits::ReplyReader& reader) {
    if (::tcflush(fd_.get(), TCIFLUSH) != 0) return setup_error(errno);
    // The flush dropped what was waiting; only a missed reply still coming
    // needs the wait. A line that ended shows at the write or the read.
    if (late_.expected() && late_.clear_line(fd_.get(), stop_fd_) == detail::DrainEnd::Stopped) {
        return detail::stopped_io_error();
    }
    QEL_TRY(written, detail::write_all(fd_.get(), stop_fd_, frame, false));

    // The reply ends where the reader finds it: waiting out the silence
    // after every reply would cap the link at a few requests a second.
    const detail::ReplyWaits waits{kReadTimeout, kReadTimeout, detail::kNoWindow, kReplyLimit};
    auto read = detail::read_reply(fd_.get(), stop_fd_, reader, waits);
    if (read.ok() && read->end == detail::ReplyEnd::Complete) return read->bytes;
    late_.missed();
    if (!read.ok()) return std::move(read).error();
    // Nothing, or nothing but answers to earlier commands, within the waits.
    if (read->end == detail::ReplyEnd::TooLong || (read->end == detail::ReplyEnd::TimedOut && read->bytes == 0)) {
        return IoError::timed_out();
    }
    if (read->bytes == 0) return IoError::other("No response");
    // Bytes without the reply (a fragment, or 2048 bytes of something
    // else): the reader judges them.
    return read->bytes;
}

}  // namespace qel_api_msp::transmitters::serial
