#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "msp/daemon.hpp"
#include "msp/detail/resync.hpp"
#include "msp/dxl.hpp"
#include "set_frames.hpp"
#include "transmitters/exchange.hpp"
#include "support/earlier_host.hpp"
#include "support/fake_fc.hpp"
#include "support/log_lines.hpp"
#include "support/run_coroutine.hpp"
#include "support/silent_line.hpp"
#include "support/thread_state.hpp"
#include "utils/log/log.hpp"
#include "utils/runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel_api_msp::MspCommand;
using qel_api_msp::MspCommandSender;
using qel_api_msp::MspDaemonHandle;
using qel_api_msp::MspReply;
using qel_api_msp::TransportConfig;
using qel_api_utils::ErrorCode;
using qel_api_utils::Result;
using qel_api_utils::runtime::Runtime;
using qel_api_utils::sync::make_oneshot;
using qel_api_utils::sync::OneShotReceiver;
using qel_test_support::Bytes;
using qel_test_support::FakeFc;
using qel_test_support::take_log_lines;
using qel_test_support::Fault;
using qel_test_support::FaultKind;
using qel_test_support::get_within;
using qel_test_support::new_thread;
using qel_test_support::thread_ids;
using qel_test_support::wait_until_asleep;

namespace {

constexpr const char* kDaemonLog = "qel_api_msp::daemon";

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

asio::awaitable<Result<void>> await_get(MspCommandSender tx, std::uint16_t code, std::optional<Result<MspReply>>* out) {
    out->emplace(co_await tx.get(code));
    co_return qel_api_utils::ok_result();
}

asio::awaitable<Result<void>> await_reply(OneShotReceiver<MspReply> rx, std::optional<MspReply>* out) {
    *out = co_await rx.async_receive(asio::use_awaitable);
    co_return qel_api_utils::ok_result();
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        take_log_lines(kDaemonLog);
        auto rt = Runtime::create(2);
        ASSERT_TRUE(rt.ok());
        rt_ = std::move(*rt);
    }

    MspDaemonHandle start_tcp() { return start_tcp(fc_); }
    static MspDaemonHandle start_tcp(FakeFc& fc) {
        auto handle = MspDaemonHandle::create(TransportConfig::tcp("127.0.0.1:" + std::to_string(fc.listen_tcp())));
        EXPECT_TRUE(handle.ok()) << handle.error().text;
        return std::move(*handle);
    }

    // A GET awaited by a coroutine, as the service does it.
    Result<MspReply> get(const MspCommandSender& tx, std::uint16_t code) {
        std::optional<Result<MspReply>> out;
        EXPECT_TRUE(get_within(rt_->spawn(await_get(tx, code, &out))).ok());
        return std::move(*out);
    }

    // A GET queued from this thread (so it is surely queued when this
    // returns); the reply is awaited later with reply().
    OneShotReceiver<MspReply> queue_get(const MspCommandSender& tx, std::uint16_t code, Bytes payload = {}) {
        auto [reply_tx, reply_rx] = make_oneshot<MspReply>();
        EXPECT_TRUE(tx.send(MspCommand{code, std::move(payload), false, std::move(reply_tx)}));
        return std::move(reply_rx);
    }

    // A GET of code 1 that `fc` holds until release(1): the worker is busy
    // on it, and what is queued meanwhile waits behind it as one batch.
    OneShotReceiver<MspReply> occupy(FakeFc& fc, const MspCommandSender& tx) {
        fc.hold(1);
        auto busy = queue_get(tx, 1);
        EXPECT_TRUE(fc.wait_for_frames(1));
        return busy;
    }

    std::optional<MspReply> reply(OneShotReceiver<MspReply> rx) {
        std::optional<MspReply> out;
        EXPECT_TRUE(get_within(rt_->spawn(await_reply(std::move(rx), &out))).ok());
        return out;
    }

    FakeFc fc_;
    std::unique_ptr<Runtime> rt_;
};

}  // namespace

TEST_F(DaemonTest, OneBatchWritesSetsFirstAndOneFramePerCode) {
    auto daemon = start_tcp();
    auto tx = daemon.get_command_sender();

    auto busy = occupy(fc_, tx);
    auto a = queue_get(tx, 108, {7});
    auto b = queue_get(tx, 108, {8});
    auto c = queue_get(tx, 109);
    auto d = queue_get(tx, 108);
    const Bytes set_payload(16, 0x42);
    ASSERT_TRUE(tx.send(MspCommand{200, set_payload, true, std::nullopt}));
    fc_.release(1);

    ASSERT_TRUE(reply(std::move(busy)).value().ok());
    const Bytes attitude = {12, 0, 0xDE, 0xFF, 180, 0};
    for (auto* rx : {&a, &b, &d}) {
        auto r = reply(std::move(*rx));
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->ok()) << r->error().text;
        EXPECT_EQ(**r, attitude);
    }
    auto alt = reply(std::move(c));
    ASSERT_TRUE(alt && alt->ok());

    auto frames = fc_.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1].code, 200);  // the SET, queued last, went first
    EXPECT_EQ(frames[1].version, 2);
    EXPECT_EQ(frames[1].flag, 1);
    EXPECT_EQ(frames[1].payload, set_payload);
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.code == 108; }), 1);
    const auto get108 = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.code == 108; });
    EXPECT_EQ(get108->payload, Bytes{7});  // only the first waiter's payload is sent
    EXPECT_EQ(get108->version, 1);
}

TEST_F(DaemonTest, ReplyFailuresReachEveryWaiter) {
    struct Row {
        const char* name;
        Fault fault;
        std::string error;
        bool mismatch_logged;
    } rows[] = {
        {"bad checksum", {FaultKind::BadChecksum}, "CRC/packet ошибка: code=108", false},
        {"error direction", {FaultKind::ErrorDirection}, "CRC/packet ошибка: code=108", false},
        {"five bytes of a frame", {FaultKind::Partial}, "Transport error: Operation timed out", false},
        {"only another code", {FaultKind::OtherCode, 109}, "Transport error: Operation timed out", true},
        {"silent peer", {FaultKind::NoReply}, "Transport error: Operation timed out", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeFc fc;  // a link of its own: no late reply carries over to the next row
        auto daemon = start_tcp(fc);
        auto tx = daemon.get_command_sender();
        fc.set_fault(108, row.fault);
        // Two waiters queued behind a known exchange share one request.
        auto busy = occupy(fc, tx);
        auto a = queue_get(tx, 108);
        auto b = queue_get(tx, 108);
        fc.release(1);
        ASSERT_TRUE(reply(std::move(busy)).value().ok());
        for (auto* rx : {&a, &b}) {
            auto r = reply(std::move(*rx));
            ASSERT_TRUE(r.has_value());
            ASSERT_FALSE(r->ok());
            EXPECT_EQ(r->error().code, ErrorCode::Internal);
            EXPECT_EQ(r->error().text, row.error);
        }
        EXPECT_EQ(has_line(take_log_lines(kDaemonLog), "Code mismatch: запросили 108 получили 109"), row.mismatch_logged);
    }
}

// Misbehaving flight controllers: whatever they do, every GET ends with the
// reply to its own request or an error, never with a reply meant for another
// request (an earlier one of the same code, or another code). Each call has
// its own attitude data (roll = the call's number), so a stale reply shows.
TEST_F(DaemonTest, EveryCallerGetsItsOwnReplyOrAnError) {
    const std::string timed_out = "Transport error: Operation timed out";
    struct Row {
        const char* name;
        std::uint16_t code;  // where the fault sits
        Fault fault;
        std::vector<std::string> outcomes;  // per call: "" its own reply, else the error
        bool set_first = false;    // a SET of code 200 is queued before each call
        bool close_between = false;  // the controller closes the connection after each reply
        bool mismatch_logged = false;  // the skipped frame's warning
    } rows[] = {
        // The answer to the SET may already be waiting when the GET is
        // written (then it is drained), or come while it waits.
        {"a SET answered although it asks for no answer", 200, {FaultKind::AnswerSet, 0, {}, 0, 20ms},
         {"", "", ""}, true},
        {"another code first, in a write of its own", 108, {FaultKind::OtherCodeFirst, 109, {}, 0, 20ms},
         {"", ""}, false, false, true},
        {"a stray $M right before the reply", 108, {FaultKind::StrayPrefix}, {"", ""}},
        {"one reply after the time-out", 108, {FaultKind::Delay, 0, {}, 0, 1300ms, true}, {timed_out, "", ""}},
        {"every reply after the time-out", 108, {FaultKind::Delay, 0, {}, 0, 1300ms}, {timed_out, timed_out}},
        {"connection closed between calls", 108, {FaultKind::CloseAfterReply}, {"", "", ""}, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeFc fc;
        auto daemon = start_tcp(fc);
        auto tx = daemon.get_command_sender();
        fc.set_fault(row.code, row.fault);
        take_log_lines(kDaemonLog);
        for (std::size_t call = 0; call < row.outcomes.size(); ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            const auto roll = static_cast<std::uint8_t>(call + 1);
            const Bytes attitude = {roll, 0, 0xDE, 0xFF, 180, 0};
            fc.set_reply(108, attitude);
            if (row.set_first) { ASSERT_TRUE(tx.send(MspCommand{200, Bytes(16, 0x42), true, std::nullopt})); }
            auto r = get(tx, 108);
            ASSERT_TRUE(r.ok()) << r.error().text;
            if (row.outcomes[call].empty()) {
                ASSERT_TRUE(r->ok()) << r->error().text;
                EXPECT_EQ(**r, attitude);
            } else {
                ASSERT_FALSE(r->ok());
                EXPECT_EQ(r->error().text, row.outcomes[call]);
            }
            if (row.close_between) { ASSERT_TRUE(fc.wait_for_closed(call + 1)); }
        }
        const auto lines = take_log_lines(kDaemonLog);
        EXPECT_EQ(has_line(lines, "Code mismatch: запросили 108 получили 109"), row.mismatch_logged);
        EXPECT_FALSE(has_line(lines, "Code mismatch: запросили 108 получили 200"));
    }
}

// The firmware of a real flight controller answers every SET ('>' taken,
// '!' refused) although the SET asks for no reply. Those answers come while
// the next GET waits (or are drained before it is written): each GET still
// gets its own reply, and the answers are no warnings.
TEST_F(DaemonTest, TheFirmwaresAnswersToSetsAreNoWarnings) {
    fc_.answer_sets(true);
    auto daemon = start_tcp();
    auto tx = daemon.get_command_sender();
    for (std::uint8_t call = 1; call <= 20; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        const Bytes attitude = {call, 0, 0xDE, 0xFF, 180, 0};
        fc_.set_reply(108, attitude);
        ASSERT_TRUE(tx.send(MspCommand{200, Bytes(16, call), true, std::nullopt}));  // answered '>'
        ASSERT_TRUE(tx.send(MspCommand{250, Bytes{call}, true, std::nullopt}));      // a code it lacks: '!'
        auto r = get(tx, 108);
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r->ok()) << r->error().text;
        EXPECT_EQ(**r, attitude);
    }
    for (const auto& line : take_log_lines(kDaemonLog)) EXPECT_EQ(line.rfind("Code mismatch", 0), std::string::npos) << line;
}

// Another host leaves a cut header on the line ("$M<" or "$X<" and nothing
// more: it went away mid-frame) and takes the controller's connection from
// the link. The controller's parser keeps the header; the link's next
// request finds its connection closed and reconnects, and the new
// connection's resync run completes the header into an empty request of
// code 0, which the firmware refuses with a frame of code 0 while that
// request waits for its reply. The request is answered, and the refusal is
// skipped without a warning.
TEST_F(DaemonTest, AReconnectsFirstCallIsAnsweredQuietlyAfterACutHeader) {
    struct Row {
        const char* name;
        Bytes header;
    } rows[] = {
        {"MSP v1", {'$', 'M', '<'}},
        {"MSP v2", {'$', 'X', '<'}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeFc fc;
        fc.parse_as_firmware(true);
        const auto port = fc.listen_tcp();
        auto daemon = MspDaemonHandle::create(TransportConfig::tcp("127.0.0.1:" + std::to_string(port)));
        ASSERT_TRUE(daemon.ok()) << daemon.error().text;
        auto tx = daemon->get_command_sender();
        auto first = get(tx, 108);
        ASSERT_TRUE(first.ok() && first->ok());
        qel_test_support::leave_on_tcp(port, row.header);
        // The link's connection replaced, the other host's closed after its header.
        ASSERT_TRUE(fc.wait_for_closed(2));
        take_log_lines(kDaemonLog);

        auto after = get(tx, 108);
        ASSERT_TRUE(after.ok());
        ASSERT_TRUE(after->ok()) << after->error().text;
        EXPECT_EQ(**after, (Bytes{12, 0, 0xDE, 0xFF, 180, 0}));
        EXPECT_EQ(fc.connections_accepted(), 3u);
        const auto lines = take_log_lines(kDaemonLog);
        EXPECT_TRUE(has_line(lines, "Answer to the resync skipped"));
        for (const auto& line : lines) EXPECT_EQ(line.rfind("Code mismatch", 0), std::string::npos) << line;
    }
}

// The controller's side takes nothing more (a controller whose firmware
// hung, a TCP bridge that stalls) while the link still holds SETs for it in
// the kernel: large SETs, the worker waiting in a write with a GET queued
// behind; or a stream of RC SETs and a GET that all went to the kernel,
// the worker done with them. The stop ends the daemon at once, a GET not
// answered yet is released unanswered, and the controller's side, reading
// again, gets what its own buffer held and nothing more: nothing queued
// behind the write the stop cut, and nothing the kernel still held for the
// line on the link's side.
TEST_F(DaemonTest, AStopDropsWhatTheLineStillHolds) {
    using qel_test_support::SilentLine;
    struct Row {
        const char* name;
        SilentLine::Kind kind;
        bool large;        // large SETs (more than the line's buffers hold); else RC SETs
        std::size_t sets;
    } rows[] = {
        {"TCP, large SETs", SilentLine::Kind::Tcp, true, 96},
        {"TCP, an RC stream", SilentLine::Kind::Tcp, false, 2000},
        {"serial, large SETs", SilentLine::Kind::Pty, true, 4},
        {"serial, RC SETs the controller has not read", SilentLine::Kind::Pty, false, 300},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        take_log_lines(kDaemonLog);
        SilentLine line(row.kind);
        const auto config = row.kind == SilentLine::Kind::Pty ? TransportConfig::serial(line.address(), 115200)
                                                              : TransportConfig::tcp(line.address());
        const auto threads = thread_ids();
        auto daemon = MspDaemonHandle::create(config);
        ASSERT_TRUE(daemon.ok()) << daemon.error().text;
        const pid_t worker = new_thread(threads, thread_ids());
        ASSERT_NE(worker, 0);
        auto tx = daemon->get_command_sender();
        std::vector<Bytes> frames;
        for (std::size_t i = 0; i < row.sets; ++i) {
            const Bytes payload = row.large ? qel_msp_test::big_set_payload(i) : qel_msp_test::rc_set_payload(i);
            frames.push_back(qel_msp_test::set_frame(qel_msp_test::kSetRawRc, payload));
            ASSERT_TRUE(tx.send(MspCommand{qel_msp_test::kSetRawRc, payload, true, std::nullopt}));
        }
        frames.push_back(qel_msp_test::get_frame(108));
        auto behind = queue_get(tx, 108);
        if (row.large) {
            // Past the first bytes, the worker's only wait is the one for the
            // line to take more of the SETs; the GET is not written.
            ASSERT_TRUE(line.wait_for_bytes(5s));
            ASSERT_TRUE(wait_until_asleep(worker, 5s));
        } else {
            // The GET, queued last, went last: its failure (no answer comes)
            // tells that everything was handed to the kernel.
            auto failed = reply(std::move(behind));
            ASSERT_TRUE(failed.has_value());
            EXPECT_FALSE(failed->ok());
        }
        auto stopped = std::async(std::launch::async, [&daemon] {
            daemon->stop();
            return daemon->join();
        });
        ASSERT_TRUE(get_within(stopped, std::chrono::seconds(5)).ok());
        const std::size_t held = line.held();
        if (row.large) {
            EXPECT_FALSE(reply(std::move(behind)).has_value());  // released unanswered
        }
        const auto lines = take_log_lines(kDaemonLog);
        EXPECT_TRUE(has_line(lines, "MSP Daemon остановлен"));
        for (const auto& l : lines) EXPECT_EQ(l.rfind("Ошибка отправки SET", 0), std::string::npos) << l;
        EXPECT_TRUE(qel_msp_test::cut_by_the_stop(line.take_all(5s), qel_msp_test::opened_line_then(frames), held));
    }
}

// A line paced at 115200 baud takes the large SETs slowly: the stop cuts
// the one being written. What the controller read is SETs whole and in
// order, up to the one the stop cut, and never the GET queued behind.
TEST(DaemonStop, OnAPacedLineCutsTheSetBeingWrittenAndWritesNothingAfterIt) {
    constexpr std::size_t kSets = 4;
    FakeFc fc;
    const std::string tty = fc.open_pty(true);
    const auto threads = thread_ids();
    auto daemon = MspDaemonHandle::create(TransportConfig::serial(tty, 115200));
    ASSERT_TRUE(daemon.ok()) << daemon.error().text;
    const pid_t worker = new_thread(threads, thread_ids());
    ASSERT_NE(worker, 0);
    auto tx = daemon->get_command_sender();
    for (std::size_t i = 0; i < kSets; ++i) {
        ASSERT_TRUE(tx.send(MspCommand{qel_msp_test::kSetRawRc, qel_msp_test::big_set_payload(i), true, std::nullopt}));
    }
    auto [reply_tx, reply_rx] = make_oneshot<MspReply>();
    ASSERT_TRUE(tx.send(MspCommand{108, {}, false, std::move(reply_tx)}));
    ASSERT_TRUE(fc.wait_for_bytes(qel_api_msp::detail::kResyncLength + 1));
    ASSERT_TRUE(wait_until_asleep(worker, 5s));
    daemon->stop();
    ASSERT_TRUE(daemon->join().ok());
    fc.stop();  // what it read by now
    const auto frames = fc.frames();
    EXPECT_LT(frames.size(), kSets);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].code, qel_msp_test::kSetRawRc);
        EXPECT_EQ(frames[i].payload, qel_msp_test::big_set_payload(i));
    }
}

TEST_F(DaemonTest, StopWakesAnIdleWorker) {
    auto daemon = start_tcp();
    auto tx = daemon.get_command_sender();
    ASSERT_TRUE(get(tx, 108).ok());
    take_log_lines(kDaemonLog);

    daemon.stop();
    ASSERT_TRUE(daemon.join().ok());  // returns although `tx` is still held

    auto after = get(tx, 108);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().code, ErrorCode::Internal);
    EXPECT_EQ(after.error().text, "sending on a disconnected channel");
    EXPECT_EQ(take_log_lines(kDaemonLog), std::vector<std::string>{"MSP Daemon остановлен"});
}

// The worker waits on a reply the controller holds back: the stop ends that
// wait, so join() returns while the reply is still held.
TEST_F(DaemonTest, StopReleasesTheGetInProgressAndQueuedOnesUnanswered) {
    auto daemon = start_tcp();
    auto tx = daemon.get_command_sender();
    auto busy = occupy(fc_, tx);
    auto queued = queue_get(tx, 108);
    daemon.stop();
    ASSERT_TRUE(daemon.join().ok());
    fc_.release(1);

    EXPECT_FALSE(reply(std::move(busy)).has_value());    // "channel closed" for the service
    EXPECT_FALSE(reply(std::move(queued)).has_value());
    EXPECT_EQ(fc_.frame_count(), 1u);
    EXPECT_FALSE(has_line(take_log_lines(kDaemonLog), "Oшибка передачи GET 1: link stopped"));
}

TEST_F(DaemonTest, AWaiterThatLeftDoesNotDisturbOthers) {
    auto daemon = start_tcp();
    auto tx = daemon.get_command_sender();
    fc_.hold(108);
    {
        auto gone = queue_get(tx, 108);
    }  // the waiter gives up before the reply
    ASSERT_TRUE(fc_.wait_for_frames(1));
    fc_.release(108);
    auto next = get(tx, 108);
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next->ok());
}

TEST_F(DaemonTest, UnencodableSetIsLoggedAndDropped) {
    auto daemon = start_tcp();
    auto tx = daemon.get_command_sender();
    ASSERT_TRUE(tx.send(MspCommand{200, Bytes(70000, 1), true, std::nullopt}));
    ASSERT_TRUE(get(tx, 108).ok());
    auto frames = fc_.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 108);
    EXPECT_TRUE(has_line(take_log_lines(kDaemonLog), "Ошибка кодирования SET 200: out of range integral type conversion attempted"));
}

TEST_F(DaemonTest, DynamixelExchangeThroughTheCustomCodes) {
    auto daemon = start_tcp();
    auto tx = daemon.get_command_sender();
    struct Row {
        const char* name;
        std::uint8_t id;
        Bytes expected_status;
    } rows[] = {
        // Device 1 holds 26 and 27 at addresses 26 and 27.
        {"read two bytes of device 1", 1, {0xFF, 0xFF, 1, 4, 0, 26, 27, static_cast<std::uint8_t>(~(1 + 4 + 26 + 27))}},
        {"no device 7: empty reply", 7, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto packet = qel_api_msp::dxl::encode_instruction(row.id, qel_api_msp::dxl::v1::kRead, Bytes{26, 2});
        ASSERT_TRUE(packet.ok());
        ASSERT_TRUE(tx.send(MspCommand{0x3000, *packet, true, std::nullopt}));
        auto status = get(tx, 0x3001);
        ASSERT_TRUE(status.ok());
        ASSERT_TRUE(status->ok()) << status->error().text;
        EXPECT_EQ(**status, row.expected_status);
    }
    auto frames = fc_.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].code, 0x3000);
    EXPECT_EQ(frames[0].flag, 1);
    EXPECT_EQ(frames[1].code, 0x3001);
    EXPECT_EQ(frames[1].version, 2);
    EXPECT_EQ(frames[1].flag, 0);
}

TEST(DaemonStart, TransportFailuresReturnAtOnce) {
    struct Row {
        const char* name;
        TransportConfig config;
        std::string error;
    } rows[] = {
        {"missing serial device", TransportConfig::serial("/nonexistent/tty-qel", 115200),
         "No such file or directory (os error 2)"},
        {"host name", TransportConfig::tcp("fc.local:5760"), "invalid socket address syntax"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto handle = MspDaemonHandle::create(row.config);
        ASSERT_FALSE(handle.ok());
        EXPECT_EQ(handle.error().text, row.error);
    }
}

TEST(DaemonStart, ServesOverAPty) {
    FakeFc fc;
    // Paced: the reply trickles in byte by byte, as on a real line.
    auto handle = MspDaemonHandle::create(TransportConfig::serial(fc.open_pty(true), 115200));
    ASSERT_TRUE(handle.ok()) << handle.error().text;
    auto rt = Runtime::create(1);
    ASSERT_TRUE(rt.ok());
    auto get = [&](std::uint16_t code) {
        std::optional<Result<MspReply>> out;
        EXPECT_TRUE(get_within((*rt)->spawn(await_get(handle->get_command_sender(), code, &out))).ok());
        return std::move(out).value();
    };
    auto board = get(4);
    ASSERT_TRUE(board.ok());
    ASSERT_TRUE(board->ok()) << board->error().text;
    EXPECT_EQ(Bytes((*board)->begin(), (*board)->begin() + 4), (Bytes{'T', 'N', '6', '8'}));

    // On a serial line a fragment followed by silence is handed to the
    // decoder as it is; no answer at all is a time-out.
    struct Row {
        const char* name;
        FaultKind fault;
        std::string error;
    } rows[] = {
        {"five bytes of a frame", FaultKind::Partial, "Не удалось декодировать ответ: code=108, 5 bytes"},
        {"silence", FaultKind::NoReply, "Transport error: Operation timed out"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fc.set_fault(108, Fault{row.fault});
        auto r = get(108);
        ASSERT_TRUE(r.ok());
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().text, row.error);
    }
}
