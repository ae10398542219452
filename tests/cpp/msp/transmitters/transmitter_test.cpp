#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "msp/codec/decode.hpp"
#include "msp/codec/encode.hpp"
#include "msp/detail/stop_signal.hpp"
#include "msp/transmitters/serial.hpp"
#include "msp/transmitters/tcp.hpp"
#include "support/fake_fc.hpp"
#include "support/log_lines.hpp"
#include "support/ports.hpp"
#include "utils/unique_fd.hpp"

using namespace std::chrono_literals;
using qel_api_msp::codec::Decoder;
using qel_api_msp::codec::Encoder;
using qel_api_msp::codec::MSPMessage;
using qel_api_msp::transmitters::serial::SerialTransmitter;
using qel_api_msp::transmitters::tcp::TcpTransmitter;
using qel_api_utils::IoErrorKind;
using qel_api_utils::IoResult;
using qel_api_utils::traits::ReplyReader;
using qel_api_utils::traits::Transmitter;
using qel_test_support::Bytes;
using qel_test_support::FakeFc;
using qel_test_support::free_port;
using qel_test_support::Loopback;
using qel_test_support::take_log_lines;
using qel_test_support::Fault;
using qel_test_support::FaultKind;

namespace {

constexpr const char* kTcpLog = "qel_api_msp::transmitters::tcp";

Bytes get_frame(std::uint16_t code) {
    Encoder enc;
    return *enc.encode(code, {});
}

// A reader that waits for one whole frame, whatever its code.
class FirstFrame final : public ReplyReader {
public:
    bool take(std::span<const std::uint8_t> bytes) override {
        for (auto& f : decoder_.decode_bytes(bytes)) {
            if (!frame) frame = std::move(f);
        }
        return frame.has_value();
    }

    std::optional<MSPMessage> frame;

private:
    Decoder decoder_;
};

struct Exchange {
    IoResult<std::size_t> read;
    std::optional<MSPMessage> frame;
};

Exchange exchange(Transmitter& tx, std::uint16_t code) {
    FirstFrame reader;
    auto read = tx.request(get_frame(code), reader);
    return {std::move(read), std::move(reader.frame)};
}

// The payload of the frame an exchange of `code` brought, checked to carry that code.
Bytes payload_of(Transmitter& tx, std::uint16_t code) {
    auto got = exchange(tx, code);
    EXPECT_TRUE(got.read.ok()) << got.read.error().text;
    if (!got.frame) {
        ADD_FAILURE() << "no frame";
        return {};
    }
    EXPECT_EQ(got.frame->code, code);
    EXPECT_FALSE(got.frame->crc_error);
    return got.frame->payload;
}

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

// Once the link's stop descriptor is readable, whatever the transmitter
// waits on ends with the stop's error instead of running to its own end
// (a time-out, NotConnected).
TEST(Transmitters, AStoppedLinkEndsEveryWait) {
    FakeFc fc;
    fc.set_fault(108, Fault{FaultKind::NoReply});
    const std::string tty = fc.open_pty(false);
    const auto fc_port = fc.listen_tcp();
    qel_test_support::FullListener full;
    ASSERT_TRUE(full.ok());
    struct Row {
        const char* name;
        std::function<IoResult<std::size_t>(int stop_fd)> wait;
    } rows[] = {
        {"TCP: a GET on a silent controller",
         [&](int stop_fd) -> IoResult<std::size_t> {
             auto tx = TcpTransmitter::create(tcp_addr(fc_port), stop_fd);
             if (!tx.ok()) return std::move(tx).error();
             return exchange(**tx, 108).read;
         }},
        {"TCP: the reconnect schedule",
         [](int stop_fd) -> IoResult<std::size_t> {
             auto s = qel_api_msp::transmitters::tcp::reconnect(
                 *qel_api_msp::transmitters::tcp::SocketAddress::parse(tcp_addr(free_port(Loopback::V4))), stop_fd);
             if (!s.ok()) return std::move(s).error();
             return std::size_t{0};
         }},
        {"TCP: a connect attempt in progress",
         [&](int stop_fd) -> IoResult<std::size_t> {
             auto tx = TcpTransmitter::create(tcp_addr(full.port()), stop_fd);
             if (!tx.ok()) return std::move(tx).error();
             return std::size_t{0};
         }},
        {"serial: a GET on a silent controller",
         [&](int stop_fd) -> IoResult<std::size_t> {
             auto tx = SerialTransmitter::create(tty, 115200, stop_fd);
             if (!tx.ok()) return std::move(tx).error();
             return exchange(**tx, 108).read;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        qel_api_msp::detail::StopSignal stop;
        stop.signal();
        auto r = row.wait(stop.fd());
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(qel_api_msp::detail::is_stopped(r.error())) << r.error().text;
    }
}
