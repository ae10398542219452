#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "exchange.hpp"
#include "msp/detail/resync.hpp"
#include "msp/detail/stop_signal.hpp"
#include "msp/transmitters/tcp.hpp"
#include "support/fake_fc.hpp"
#include "support/earlier_host.hpp"
#include "support/full_listener.hpp"
#include "support/log_lines.hpp"
#include "support/ports.hpp"
#include "support/silent_line.hpp"

using qel_api_msp::detail::is_stopped;
using qel_api_msp::detail::StopSignal;
using qel_api_msp::transmitters::tcp::SocketAddress;
using qel_api_msp::transmitters::tcp::TcpTransmitter;
using qel_api_utils::IoErrorKind;
using qel_api_utils::IoResult;
using qel_msp_test::exchange;
using qel_msp_test::payload_of;
using qel_test_support::Bytes;
using qel_test_support::FakeFc;
using qel_test_support::Fault;
using qel_test_support::FaultKind;
using qel_test_support::free_port;
using qel_test_support::Loopback;
using qel_test_support::SilentLine;
using qel_test_support::take_log_lines;

namespace {

constexpr const char* kTcpLog = "qel_api_msp::transmitters::tcp";

std::string tcp_addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST(TcpTransmitter, ReadsWholeFramesWhateverTheSegmentation) {
    FakeFc fc;
    const Bytes big(600, 0x5A);
    fc.set_reply(77, big);
    auto tx = TcpTransmitter::create(tcp_addr(fc.listen_tcp()));
    ASSERT_TRUE(tx.ok()) << tx.error().text;

    struct Row {
        const char* name;
        FaultKind fault;
        std::uint16_t code;
    } rows[] = {
        {"one write", FaultKind::None, 108},
        {"split in two writes", FaultKind::Split, 108},
        {"large split reply", FaultKind::Split, 77},
        {"noise before the frame", FaultKind::Garbage, 108},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fc.set_fault(row.code, Fault{row.fault});
        EXPECT_EQ(payload_of(**tx, row.code).size(), row.code == 77 ? big.size() : 6u);
        fc.clear_fault(row.code);
    }
}


TEST(TcpTransmitter, StaleBytesAreDrainedBeforeTheRequest) {
    FakeFc fc;
    auto tx = TcpTransmitter::create(tcp_addr(fc.listen_tcp()));
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(payload_of(**tx, 108).size(), 6u);
    // A late reply to an earlier request (written synchronously into the
    // loopback connection): the next request must not take it for its reply.
    fc.send_unsolicited({'$', 'M', '>', 2, 109, 9, 9, 2 ^ 109});
    EXPECT_EQ(payload_of(**tx, 108).size(), 6u);
}


TEST(TcpTransmitter, FailuresOfTheReply) {
    struct Row {
        const char* name;
        FaultKind fault;
        IoErrorKind kind;
        std::string text;
    } rows[] = {
        {"silent peer", FaultKind::NoReply, IoErrorKind::TimedOut, "Operation timed out"},
        // Part of a frame and then silence is no reply either.
        {"five bytes of a frame", FaultKind::Partial, IoErrorKind::TimedOut, "Operation timed out"},
        {"peer closes", FaultKind::Close, IoErrorKind::ConnectionReset, "Соединение закрыто"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeFc fc;  // a link of its own: the next row does not wait out this one's late reply
        auto tx = TcpTransmitter::create(tcp_addr(fc.listen_tcp()));
        ASSERT_TRUE(tx.ok());
        fc.set_fault(108, Fault{row.fault});
        auto got = exchange(**tx, 108);
        ASSERT_FALSE(got.read.ok());
        EXPECT_EQ(got.read.error().kind, row.kind);
        EXPECT_EQ(got.read.error().text, row.text);
    }
}


TEST(TcpTransmitter, ReplacesAClosedConnectionBeforeTheWrite) {
    FakeFc fc;
    auto tx = TcpTransmitter::create(tcp_addr(fc.listen_tcp()));
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(payload_of(**tx, 108).size(), 6u);
    EXPECT_EQ(fc.connections_accepted(), 1u);

    take_log_lines(kTcpLog);
    fc.drop_connection();  // the flight controller restarts between two requests
    ASSERT_TRUE(fc.wait_for_closed(1));
    // The drain before the write sees the connection closed: the very next
    // request goes out on a new one, and no request is lost.
    EXPECT_EQ(payload_of(**tx, 108).size(), 6u);
    EXPECT_EQ(fc.connections_accepted(), 2u);
    EXPECT_EQ(take_log_lines(kTcpLog), std::vector<std::string>{"\nПодключение установлено за 1 попытки"});
}


TEST(TcpTransmitter, RefusesAddressesThatAreNotNumeric) {
    for (const char* addr : {"localhost:5760", "127.0.0.1", "127.0.0.1:99999", "::1:5760", "[::1]5760", ""}) {
        SCOPED_TRACE(addr);
        auto tx = TcpTransmitter::create(addr);
        ASSERT_FALSE(tx.ok());
        EXPECT_EQ(tx.error().kind, IoErrorKind::InvalidInput);
        EXPECT_EQ(tx.error().text, "invalid socket address syntax");
    }
    FakeFc fc;
    // A bracketed IPv6 literal parses; nothing listens there, so it fails
    // later, but not as a syntax error.
    EXPECT_TRUE(qel_api_msp::transmitters::tcp::SocketAddress::parse("[::1]:5760").has_value());
}


TEST(TcpTransmitter, GivesUpAfterThreeReconnectAttempts) {
    const std::uint16_t port = free_port(Loopback::V4);
    take_log_lines(kTcpLog);
    // How long the three attempts and their pauses take is measured in
    // bench/link_bench.cpp.
    auto tx = TcpTransmitter::create(tcp_addr(port));
    EXPECT_EQ(take_log_lines(kTcpLog), (std::vector<std::string>{
                                    "Не удалось подключиться по адресу " + tcp_addr(port) + ". Попытка переподключеня",
                                    "Reconnect attempt 1 failed", "Reconnect attempt 2 failed",
                                    "Reconnect attempt 3 failed"}));
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().kind, IoErrorKind::NotConnected);
    EXPECT_EQ(tx.error().text, "Не удалось установить подключение по адресу (127.0.0.1:" + std::to_string(port) +
                                   ") за 3 попытки");
}

// Once the link's stop descriptor is readable, whatever the transmitter
// waits on ends with the stop's error instead of running to its own end
// (a time-out, NotConnected).
TEST(TcpTransmitter, AStoppedLinkEndsEveryWait) {
    FakeFc fc;
    fc.set_fault(108, Fault{FaultKind::NoReply});
    const auto fc_port = fc.listen_tcp();
    qel_test_support::FullListener full;
    ASSERT_TRUE(full.ok());
    struct Row {
        const char* name;
        std::function<IoResult<std::size_t>(int stop_fd)> wait;
    } rows[] = {
        {"a GET on a silent controller",
         [&](int stop_fd) -> IoResult<std::size_t> {
             auto tx = TcpTransmitter::create(tcp_addr(fc_port), stop_fd);
             if (!tx.ok()) return std::move(tx).error();
             return exchange(**tx, 108).read;
         }},
        {"the reconnect schedule",
         [](int stop_fd) -> IoResult<std::size_t> {
             auto s = qel_api_msp::transmitters::tcp::reconnect(*SocketAddress::parse(tcp_addr(free_port(Loopback::V4))),
                                                                stop_fd);
             if (!s.ok()) return std::move(s).error();
             return std::size_t{0};
         }},
        {"a connect attempt in progress",
         [&](int stop_fd) -> IoResult<std::size_t> {
             auto tx = TcpTransmitter::create(tcp_addr(full.port()), stop_fd);
             if (!tx.ok()) return std::move(tx).error();
             return std::size_t{0};
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StopSignal stop;
        stop.signal();
        auto r = row.wait(stop.fd());
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(is_stopped(r.error())) << r.error().text;
    }
}

// Once the link has stopped, neither a SET nor a GET writes anything.
TEST(TcpTransmitter, AStoppedLinkWritesNothing) {
    SilentLine line(SilentLine::Kind::Tcp);
    StopSignal stop;
    auto tx = TcpTransmitter::create(line.address(), stop.fd());
    ASSERT_TRUE(tx.ok()) << tx.error().text;
    qel_msp_test::expect_nothing_written_once_stopped(std::move(*tx), stop, line);
}

// A peer that never reads: the SETs fill the socket's buffers and the next
// write waits. The stop ends that write, and the connection is aborted: the
// peer gets what its own buffer held, and nothing of what the
// link's side still held.
TEST(TcpTransmitter, AStopEndsAWriteThePeerDoesNotTake) {
    SilentLine line(SilentLine::Kind::Tcp);
    StopSignal stop;
    auto tx = TcpTransmitter::create(line.address(), stop.fd());
    ASSERT_TRUE(tx.ok()) << tx.error().text;
    auto cut = qel_msp_test::send_until_stopped(std::move(*tx), stop, line);
    ASSERT_FALSE(cut.last.ok());
    EXPECT_TRUE(is_stopped(cut.last.error())) << cut.last.error().text;
    EXPECT_TRUE(qel_msp_test::cut_by_the_stop(
        cut.received, qel_msp_test::opened_line_then(qel_msp_test::big_set_frames(cut.whole + 1)), cut.held));
}

// The controller's parser keeps a frame cut short on an earlier connection
// (its firmware has no inter-byte time-out). A request that finds its
// connection closed reconnects, and the new connection's resync run
// completes that frame first: the request is answered.
TEST(TcpTransmitter, EveryNewConnectionStartsWithTheResyncRun) {
    FakeFc fc;
    fc.parse_as_firmware(true);
    const auto port = fc.listen_tcp();
    auto tx = TcpTransmitter::create(tcp_addr(port));
    ASSERT_TRUE(tx.ok()) << tx.error().text;
    ASSERT_TRUE(fc.wait_for_bytes(qel_api_msp::detail::kResyncLength));
    // Another host's connection replaces the link's, leaves 20 of the 25
    // bytes of an RC SET, and goes away.
    const Bytes rc = qel_msp_test::rc_set_frame(0);
    qel_test_support::leave_on_tcp(port, Bytes(rc.begin(), rc.begin() + 20));
    ASSERT_TRUE(fc.wait_for_bytes(qel_api_msp::detail::kResyncLength + 20));
    ASSERT_TRUE(fc.wait_for_closed(2));
    EXPECT_EQ(payload_of(**tx, 108).size(), 6u);
    EXPECT_EQ(fc.connections_accepted(), 3u);
    EXPECT_EQ(fc.outside_frames(), Bytes(2 * qel_api_msp::detail::kResyncLength - 5, 0));
}
