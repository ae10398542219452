/*
 * Drives the TCP and serial MSP transmitters against a fake flight controller reached over
 * loopback TCP or a pty. Each request writes one encoded frame and returns the raw reply bytes,
 * which the tests decode to check code and payload. Faults set per code on the fake (split writes,
 * leading noise, silence, a partial frame, a closed connection) show how each transmitter
 * reassembles a reply, times out or reports the failure. Other tests cover draining stale bytes,
 * reconnecting after the peer drops, address syntax, the retry budget and its log lines, termios
 * for a nonstandard rate, and open errors.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fake_fc.hpp"
#include "support/log_lines.hpp"
#include "msp/codec/decode.hpp"
#include "msp/codec/encode.hpp"
#include "msp/transmitters/serial.hpp"
#include "msp/transmitters/tcp.hpp"

using namespace std::chrono_literals;
using qel_api_msp::codec::Decoder;
using qel_api_msp::codec::Encoder;
using qel_api_msp::transmitters::serial::SerialTransmitter;
using qel_api_msp::transmitters::tcp::TcpTransmitter;
using qel_api_utils::IoErrorKind;
using qel_test_support::Bytes;
using qel_test_support::FakeFc;
using qel_test_support::take_log_lines;
using qel_test_support::Fault;
using qel_test_support::FaultKind;

namespace {

// The log target whose lines take_log_lines collects. Calling it once before a step clears what
// earlier steps logged.
constexpr const char* kTcpLog = "qel_api_msp::transmitters::tcp";

// An MSP request: the command code with an empty payload. The encoding is assumed to succeed.
Bytes get_frame(std::uint16_t code) {
    Encoder enc;
    return *enc.encode(code, {});
}

// The payload of the only frame in `reply`, checked to carry `code`.
Bytes payload_of(const Bytes& reply, std::uint16_t code) {
    Decoder dec;
    auto frames = dec.decode_bytes(reply);
    EXPECT_EQ(frames.size(), 1u);
    // Returns early so frames[0] is never read when nothing decoded. The EXPECTs report the miss
    // without ending the test.
    if (frames.empty()) return {};
    EXPECT_EQ(frames[0].code, code);
    EXPECT_FALSE(frames[0].crc_error);
    return frames[0].payload;
}

std::string tcp_addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    // Binding to port 0 makes the kernel assign a free loopback port. Closing the socket leaves
    // that port with no listener, so a connect to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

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
        // The fault applies only to this row's code and is cleared after the request, so each row
        // starts from a clean fake.
        fc.set_fault(row.code, Fault{row.fault});
        auto reply = (*tx)->request(get_frame(row.code));
        ASSERT_TRUE(reply.ok()) << reply.error().text;
        Decoder dec;
        auto frames = dec.decode_bytes(*reply);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].code, row.code);
        // Code 108 answers with the fake's six-byte payload, and code 77 with the 600-byte reply
        // set above, so the split row must join the pieces of a 600-byte frame.
        EXPECT_EQ(frames[0].payload.size(), row.code == 77 ? big.size() : 6u);
        fc.clear_fault(row.code);
    }
}

TEST(TcpTransmitter, StaleBytesAreDrainedBeforeTheRequest) {
    FakeFc fc;
    auto tx = TcpTransmitter::create(tcp_addr(fc.listen_tcp()));
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->request(get_frame(108)).ok());
    // A late reply to an earlier request (written synchronously into the
    // loopback connection): the next request must not take it for its reply.
    fc.send_unsolicited({'$', 'M', '>', 2, 109, 9, 9, 2 ^ 109});
    // The unsolicited frame is a v1 reply to code 109 with payload 9, 9. Its checksum, size ^ code
    // ^ payload, is 2 ^ 109 ^ 9 ^ 9 = 2 ^ 109. It must be discarded, so the reply decodes to
    // exactly one frame: code 108 with six bytes.
    auto reply = (*tx)->request(get_frame(108));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(payload_of(*reply, 108).size(), 6u);
}

TEST(TcpTransmitter, FailuresOfTheReply) {
    FakeFc fc;
    auto tx = TcpTransmitter::create(tcp_addr(fc.listen_tcp()));
    ASSERT_TRUE(tx.ok());

    fc.set_fault(108, Fault{FaultKind::NoReply});
    auto silent = (*tx)->request(get_frame(108));
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(silent.error().text, "Operation timed out");

    // Part of a frame and then silence is no reply either.
    fc.set_fault(108, Fault{FaultKind::Partial});
    auto partial = (*tx)->request(get_frame(108));
    ASSERT_FALSE(partial.ok());
    EXPECT_EQ(partial.error().kind, IoErrorKind::TimedOut);

    fc.set_fault(108, Fault{FaultKind::Close});
    auto closed = (*tx)->request(get_frame(108));
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().kind, IoErrorKind::ConnectionReset);
    EXPECT_EQ(closed.error().text, "Соединение закрыто");
}

TEST(TcpTransmitter, ReconnectsWhenTheWriteFails) {
    FakeFc fc;
    auto tx = TcpTransmitter::create(tcp_addr(fc.listen_tcp()));
    ASSERT_TRUE(tx.ok());
    // One successful request first, so there is an established connection for the drop to break.
    ASSERT_TRUE((*tx)->request(get_frame(108)).ok());
    EXPECT_EQ(fc.connections_accepted(), 1u);

    take_log_lines(kTcpLog);
    fc.drop_connection();  // the flight controller restarts
    // Until the write to the dead connection fails, a request may still end
    // on the old stream; within a few requests the transmitter reconnects.
    bool served_on_new = false;
    // Up to four requests. The loop stops at the first one answered after the fake has accepted a
    // second connection.
    for (int i = 0; i < 4 && !served_on_new; ++i) {
        auto reply = (*tx)->request(get_frame(108));
        served_on_new = reply.ok() && fc.connections_accepted() == 2;
    }
    EXPECT_TRUE(served_on_new);
    // Exactly one log line from the reconnect, reporting success on the first attempt.
    EXPECT_EQ(take_log_lines(kTcpLog), std::vector<std::string>{"\nПодключение установлено за 1 попытки"});
}

TEST(TcpTransmitter, RefusesAddressesThatAreNotNumeric) {
    // Each is rejected at parse time with InvalidInput: a hostname, no port, a port above 65535,
    // an unbracketed IPv6 address, a bracketed one without the colon, and the empty string.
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
    const std::uint16_t port = closed_port();
    take_log_lines(kTcpLog);
    const auto started = std::chrono::steady_clock::now();
    auto tx = TcpTransmitter::create(tcp_addr(port));
    const auto took = std::chrono::steady_clock::now() - started;
    // Refused at once each time: only the pauses after the three attempts count.
    EXPECT_GE(took, 2300ms);
    EXPECT_LT(took, 3500ms);
    // One line for the first failed connect, then one for each reconnect attempt, in order.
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

    auto whole = (*tx)->request(get_frame(108));
    ASSERT_TRUE(whole.ok()) << whole.error().text;
    EXPECT_EQ(payload_of(*whole, 108).size(), 6u);

    fc.set_fault(108, Fault{FaultKind::Split, 0, {}, 5, 50ms});
    auto split = (*tx)->request(get_frame(108));
    ASSERT_TRUE(split.ok());
    EXPECT_EQ(payload_of(*split, 108).size(), 6u);

    auto cut = (*tx)->request(get_frame(90));
    ASSERT_TRUE(cut.ok());
    // The 3000-byte reply comes back cut to its first 2048 bytes.
    EXPECT_EQ(cut->size(), 2048u);
    // The rest of the long reply is flushed before the next request.
    fc.clear_fault(108);
    // Passes only if the 952 bytes left over from the cut reply (3000 - 2048) are discarded rather
    // than read as this reply.
    auto after = (*tx)->request(get_frame(108));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(payload_of(*after, 108).size(), 6u);

    fc.set_fault(108, Fault{FaultKind::NoReply});
    auto silent = (*tx)->request(get_frame(108));
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(silent.error().text, "Operation timed out");

    // A 5-byte fragment then silence comes back as it is.
    fc.set_fault(108, Fault{FaultKind::Partial});
    auto partial = (*tx)->request(get_frame(108));
    // Unlike the TCP transmitter, which times out here, the serial one returns the fragment as a
    // successful reply.
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial->size(), 5u);
}

TEST(SerialTransmitter, SetsARateWithoutItsOwnConstant) {
    FakeFc fc;
    const std::string tty = fc.open_pty(false);
    // 250000 has no Bxxx speed constant, so the rate can only be set through termios2 with BOTHER
    // and an explicit output speed.
    auto tx = SerialTransmitter::create(tty, 250000);
    ASSERT_TRUE(tx.ok()) << tx.error().text;
    // A second descriptor on the same pty reads back the settings the transmitter applied. TCGETS2
    // is needed to see c_ospeed.
    int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct termios2 tio {};
    ASSERT_EQ(::ioctl(fd, TCGETS2, &tio), 0);
    ::close(fd);
    EXPECT_EQ(tio.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(tio.c_ospeed, 250000u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // 8 data bits, no parity, one stop bit, no RTS/CTS flow control.
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_TRUE((*tx)->request(get_frame(108)).ok());
}

TEST(SerialTransmitter, OpenFailureIsKindOther) {
    auto tx = SerialTransmitter::create("/nonexistent/tty-qel", 115200);
    ASSERT_FALSE(tx.ok());
    // A failed open has kind Other and the OS error text, with its errno, as the message.
    EXPECT_EQ(tx.error().kind, IoErrorKind::Other);
    EXPECT_EQ(tx.error().text, "No such file or directory (os error 2)");
}
