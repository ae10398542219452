#pragma once
// The serial-port transmitter: the flight controller on a tty in raw mode,
// 8N1, no flow control, DTR left as it is. Created and used by the daemon's
// worker thread only; closes the device when destroyed, after a stop
// dropping what the driver still holds for the line. A process that ends
// any other way (SIGTERM, SIGHUP, SIGKILL, a crash) runs no destructor: the
// kernel closes the tty and sends what its queue still holds (a USB serial
// driver waits up to 30 s for the line to take it), and no setting made
// while the line is open changes that.

#include <cstdint>
#include <memory>
#include <string>

#include "msp/detail/late_reply.hpp"
#include "utils/traits/transmitter.hpp"
#include "utils/unique_fd.hpp"

namespace qel_api_msp::transmitters::serial {

class SerialTransmitter final : public qel_api_utils::traits::Transmitter {
public:
    // Opens and configures the device, writes the resync run
    // (detail/resync.hpp) and waits until it has crossed the line at
    // `baud_rate`. A failure to open, configure or write is kind Other, with
    // the system's text. `stop_fd` (the link's stop descriptor, -1 for none)
    // must outlive the transmitter: once it is readable every wait ends at
    // once and the call in progress fails with detail::stopped_io_error(),
    // this one too (a stop during the run's write or its wait).
    static qel_api_utils::IoResult<std::unique_ptr<SerialTransmitter>> create(const std::string& path,
                                                                              std::uint32_t baud_rate,
                                                                              int stop_fd = -1);

    // Discards stale input, writes the frame and hands the reader what comes
    // back until it has its reply: the first byte must come within 200 ms
    // (else TimedOut "Operation timed out"); then 200 ms of silence or 2048
    // bytes end the read and their count is returned (the reader judges
    // them). The count starts again after each answer to a command written
    // before the request (a busy controller, detail::ReplyWaits); nothing
    // but such answers is a time-out, and so are such answers that go on
    // for 10 s. Nothing read: Other "No response". After an exchange that
    // ended without its reply, detail::LateReply clears the line before the
    // write.
    qel_api_utils::IoResult<std::size_t> request(qel_api_utils::ByteView frame,
                                                 qel_api_utils::traits::ReplyReader& reader) override;
    // Writes the frame whole, however slowly the line takes it; a stop ends
    // the write at once.
    qel_api_utils::IoResult<void> send(qel_api_utils::ByteView frame) override;

    ~SerialTransmitter() override;

private:
    SerialTransmitter(qel_api_utils::UniqueFd fd, int stop_fd);
    qel_api_utils::UniqueFd fd_;  // the open tty
    int stop_fd_;
    detail::LateReply late_;
};

}  // namespace qel_api_msp::transmitters::serial
