#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <future>
#include <string>

#include "exchange.hpp"
#include "msp/detail/stop_signal.hpp"
#include "msp/transmitters/serial.hpp"
#include "support/fake_fc.hpp"
#include "support/silent_line.hpp"
#include "utils/unique_fd.hpp"

using namespace std::chrono_literals;
using qel_api_msp::detail::is_stopped;
using qel_api_msp::detail::StopSignal;
using qel_api_msp::transmitters::serial::SerialTransmitter;
using qel_api_utils::IoErrorKind;
using qel_msp_test::exchange;
using qel_msp_test::payload_of;
using qel_test_support::Bytes;
using qel_test_support::FakeFc;
using qel_test_support::Fault;
using qel_test_support::FaultKind;
using qel_test_support::SilentLine;

TEST(SerialTransmitter, ExchangesOverAPty) {
    FakeFc fc;
    const Bytes big(3000, 0x11);  // a jumbo reply longer than the read buffer
    fc.set_reply(90, big);
    auto tx = SerialTransmitter::create(fc.open_pty(false), 115200);
    ASSERT_TRUE(tx.ok()) << tx.error().text;

    EXPECT_EQ(payload_of(**tx, 108).size(), 6u);

    fc.set_fault(108, Fault{FaultKind::Split, 0, {}, 5, 50ms});
    EXPECT_EQ(payload_of(**tx, 108).size(), 6u);

    // The reader sees 2048 bytes of the long reply and no frame.
    auto cut = exchange(**tx, 90);
    ASSERT_TRUE(cut.read.ok());
    EXPECT_EQ(*cut.read, 2048u);
    EXPECT_FALSE(cut.frame.has_value());
    // The rest of the long reply is discarded before the next request.
    fc.clear_fault(108);
    EXPECT_EQ(payload_of(**tx, 108).size(), 6u);

    fc.set_fault(108, Fault{FaultKind::NoReply});
    auto silent = exchange(**tx, 108);
    ASSERT_FALSE(silent.read.ok());
    EXPECT_EQ(silent.read.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(silent.read.error().text, "Operation timed out");

    // A 5-byte fragment then silence: the reader had those bytes.
    fc.set_fault(108, Fault{FaultKind::Partial});
    auto partial = exchange(**tx, 108);
    ASSERT_TRUE(partial.read.ok());
    EXPECT_EQ(*partial.read, 5u);
    EXPECT_FALSE(partial.frame.has_value());
}


// At 9600 baud the resync run takes 268 ms to cross the line, longer than a
// reply's first byte may keep the link waiting (200 ms). On a line paced at
// that rate, where a request is answered only once the bytes before it and
// its own have crossed, the first request is still answered: the start
// waited until the run had crossed.
TEST(SerialTransmitter, TheFirstRequestIsAnsweredOnASlowLine) {
    FakeFc fc;
    auto tx = SerialTransmitter::create(fc.open_pty(true, 9600), 9600);
    ASSERT_TRUE(tx.ok()) << tx.error().text;
    EXPECT_EQ(payload_of(**tx, 108).size(), 6u);
}


TEST(SerialTransmitter, SetsARateWithoutItsOwnConstant) {
    FakeFc fc;
    const std::string tty = fc.open_pty(false);
    auto tx = SerialTransmitter::create(tty, 250000);
    ASSERT_TRUE(tx.ok()) << tx.error().text;
    qel_api_utils::UniqueFd fd(::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    struct termios2 tio {};
    ASSERT_EQ(::ioctl(fd.get(), TCGETS2, &tio), 0);
    fd.reset();
    EXPECT_EQ(tio.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(tio.c_ospeed, 250000u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(payload_of(**tx, 108).size(), 6u);
}


TEST(SerialTransmitter, OpenFailureIsKindOther) {
    auto tx = SerialTransmitter::create("/nonexistent/tty-qel", 115200);
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().kind, IoErrorKind::Other);
    EXPECT_EQ(tx.error().text, "No such file or directory (os error 2)");
}

// A GET waits for a reply that never comes; the stop ends that wait at once
// instead of its time-out.
TEST(SerialTransmitter, AStopEndsTheWaitForAReply) {
    FakeFc fc;
    fc.set_fault(108, Fault{FaultKind::NoReply});
    StopSignal stop;
    auto tx = SerialTransmitter::create(fc.open_pty(false), 115200, stop.fd());
    ASSERT_TRUE(tx.ok()) << tx.error().text;
    auto waiting = std::async(std::launch::async, [&tx] { return exchange(**tx, 108).read; });
    ASSERT_TRUE(fc.wait_for_frames(1));
    stop.signal();
    auto r = qel_test_support::get_within(waiting, std::chrono::seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_stopped(r.error())) << r.error().text;
}

// Once the link has stopped, neither a SET nor a GET writes anything.
TEST(SerialTransmitter, AStoppedLinkWritesNothing) {
    SilentLine line(SilentLine::Kind::Pty);
    StopSignal stop;
    auto tx = SerialTransmitter::create(line.address(), 115200, stop.fd());
    ASSERT_TRUE(tx.ok()) << tx.error().text;
    qel_msp_test::expect_nothing_written_once_stopped(std::move(*tx), stop, line);
}

// A line that takes nothing (the controller's end is never read): the
// first large SET fills the pty's buffer and its write waits. The stop ends
// that write and drops what the tty still held: the far end gets what its
// own buffer held, and nothing more.
TEST(SerialTransmitter, AStopEndsAWriteTheLineDoesNotTake) {
    SilentLine line(SilentLine::Kind::Pty);
    StopSignal stop;
    auto tx = SerialTransmitter::create(line.address(), 115200, stop.fd());
    ASSERT_TRUE(tx.ok()) << tx.error().text;
    auto cut = qel_msp_test::send_until_stopped(std::move(*tx), stop, line);
    ASSERT_FALSE(cut.last.ok());
    EXPECT_TRUE(is_stopped(cut.last.error())) << cut.last.error().text;
    EXPECT_TRUE(qel_msp_test::cut_by_the_stop(
        cut.received, qel_msp_test::opened_line_then(qel_msp_test::big_set_frames(cut.whole + 1)), cut.held));
}

// A line paced at 115200 baud takes a frame of the largest payload in
// about 5.7 s, far longer than the pty's buffer holds: the write waits for
// the line again and again, and the frame still arrives whole.
TEST(SerialTransmitter, WritesAFrameWholeHoweverSlowlyTheLineTakesIt) {
    FakeFc fc;
    auto tx = SerialTransmitter::create(fc.open_pty(true), 115200);
    ASSERT_TRUE(tx.ok()) << tx.error().text;
    auto sent = (*tx)->send(qel_msp_test::big_set_frame(0));
    ASSERT_TRUE(sent.ok()) << sent.error().text;
    ASSERT_TRUE(fc.wait_for_frames(1, 15s));
    const auto frames = fc.frames();
    EXPECT_EQ(frames[0].code, qel_msp_test::kSetRawRc);
    EXPECT_EQ(frames[0].payload, qel_msp_test::big_set_payload(0));
}
