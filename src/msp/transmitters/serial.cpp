#include "msp/transmitters/serial.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "msp/detail/fd_io.hpp"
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

}  // namespace

SerialTransmitter::SerialTransmitter(qel_api_utils::UniqueFd fd, int stop_fd)
    : fd_(std::move(fd)), stop_fd_(stop_fd), late_(kReadTimeout) {}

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
    return std::unique_ptr<SerialTransmitter>(new SerialTransmitter(std::move(fd), stop_fd));
}

IoResult<void> SerialTransmitter::write_frame(qel_api_utils::ByteView frame) {
    auto written = detail::write_all(fd_.get(), stop_fd_, frame, false);
    // A write ended by the stop: what the driver still holds (the rest of
    // the cut frame, or of one before it) goes as well, so nothing reaches
    // the line after the stop and closing the device does not wait for the
    // line to drain.
    if (!written.ok() && detail::is_stopped(written.error())) (void)::tcflush(fd_.get(), TCOFLUSH);
    return written;
}

IoResult<void> SerialTransmitter::send(qel_api_utils::ByteView frame) { return write_frame(frame); }

IoResult<std::size_t> SerialTransmitter::request(qel_api_utils::ByteView frame,
                                                 qel_api_utils::traits::ReplyReader& reader) {
    if (::tcflush(fd_.get(), TCIFLUSH) != 0) return setup_error(errno);
    // The flush dropped what was waiting; only a missed reply still coming
    // needs the wait. A line that ended shows at the write or the read.
    if (late_.expected() && late_.clear_line(fd_.get(), stop_fd_) == detail::DrainEnd::Stopped) {
        return detail::stopped_io_error();
    }
    QEL_TRY(written, write_frame(frame));

    // The reply ends where the reader finds it: waiting out the silence
    // after every reply would cap the link at a few requests a second.
    const detail::ReplyWaits waits{kReadTimeout, kReadTimeout, detail::Clock::time_point::max(), kReplyLimit};
    auto read = detail::read_reply(fd_.get(), stop_fd_, reader, waits);
    if (read.ok() && read->end == detail::ReplyEnd::Complete) return read->bytes;
    late_.missed();
    if (!read.ok()) return std::move(read).error();
    if (read->end == detail::ReplyEnd::Silent && read->bytes == 0) return IoError::timed_out();
    if (read->bytes == 0) return IoError::other("No response");
    // Bytes without the reply (a fragment, or 2048 bytes of something
    // else): the reader judges them.
    return read->bytes;
}

}  // namespace qel_api_msp::transmitters::serial
