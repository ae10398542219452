#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_fc.hpp"
#include "support/log_lines.hpp"
#include "msp/daemon.hpp"
#include "msp/dxl.hpp"
#include "utils/log/log.hpp"
#include "utils/runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel_api_msp::MspCommand;
using qel_api_msp::MspCommandSender;
using qel_api_msp::MspDaemonHandle;
using qel_api_msp::MspResponse;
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

namespace {

constexpr const char* kDaemonLog = "qel_api_msp::daemon";

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

asio::awaitable<Result<void>> await_get(MspCommandSender tx, std::uint16_t code, std::optional<Result<MspResponse>>* out) {
    out->emplace(co_await tx.get(code));
    co_return qel_api_utils::ok_result();
}

asio::awaitable<Result<void>> await_reply(OneShotReceiver<MspResponse> rx, std::optional<MspResponse>* out) {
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

    MspDaemonHandle start_tcp() {
        auto handle = MspDaemonHandle::create(TransportConfig::tcp("127.0.0.1:" + std::to_string(fc_.listen_tcp())));
        EXPECT_TRUE(handle.ok()) << handle.error().text;
        return std::move(*handle);
    }

    // A GET awaited by a coroutine, as the service does it.
    Result<MspResponse> get(const MspCommandSender& tx, std::uint16_t code) {
        std::optional<Result<MspResponse>> out;
        EXPECT_TRUE(rt_->spawn(await_get(tx, code, &out)).get().ok());
        return std::move(*out);
    }

    // A GET queued from this thread (so it is surely queued when this
    // returns); the reply is awaited later with reply().
    OneShotReceiver<MspResponse> queue_get(const MspCommandSender& tx, std::uint16_t code, Bytes payload = {}) {
        auto [reply_tx, reply_rx] = make_oneshot<MspResponse>();
        EXPECT_TRUE(tx.send(MspCommand{code, std::move(payload), false, std::move(reply_tx)}));
        return std::move(reply_rx);
    }

    std::optional<MspResponse> reply(OneShotReceiver<MspResponse> rx) {
        std::optional<MspResponse> out;
        EXPECT_TRUE(rt_->spawn(await_reply(std::move(rx), &out)).get().ok());
        return out;
    }

    FakeFc fc_;
    std::unique_ptr<Runtime> rt_;
};

}  // namespace

TEST_F(DaemonTest, OneBatchWritesSetsFirstAndOneFramePerCode) {
    auto daemon = start_tcp();
    auto tx = daemon.get_command_sender();

    // Keep the worker busy on code 1 while the batch is queued behind it.
    fc_.hold(1);
    auto busy = queue_get(tx, 1);
    ASSERT_TRUE(fc_.wait_for_frames(1));
    auto a = queue_get(tx, 108, {7});
    auto b = queue_get(tx, 108, {8});
    auto c = queue_get(tx, 109);
    auto d = queue_get(tx, 108);
    const Bytes set_payload(16, 0x42);
    ASSERT_TRUE(tx.send(MspCommand{200, set_payload, true, std::nullopt}));
    fc_.release(1);

    ASSERT_TRUE(reply(std::move(busy)).value().success);
    const Bytes attitude = {12, 0, 0xDE, 0xFF, 180, 0};
    for (auto* rx : {&a, &b, &d}) {
        auto r = reply(std::move(*rx));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->success);
        EXPECT_EQ(r->code, 108);
        EXPECT_EQ(r->payload, attitude);
        EXPECT_FALSE(r->error.has_value());
    }
    auto alt = reply(std::move(c));
    ASSERT_TRUE(alt && alt->success);
    EXPECT_EQ(alt->code, 109);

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
    auto daemon = start_tcp();
    auto tx = daemon.get_command_sender();
    const Bytes attitude = {12, 0, 0xDE, 0xFF, 180, 0};
    struct Row {
        const char* name;
        Fault fault;
        bool success;
        std::string error;
        Bytes payload;
        bool mismatch_logged;
    } rows[] = {
        {"bad checksum", {FaultKind::BadChecksum}, false, "CRC/packet ошибка: code=108", {}, false},
        {"error direction", {FaultKind::ErrorDirection}, false, "CRC/packet ошибка: code=108", {}, false},
        {"five bytes of a frame", {FaultKind::Partial}, false, "Transport error: Operation timed out", {}, false},
        {"only another code", {FaultKind::OtherCode, 109}, false,
         "Не удалось декодировать ответ: code=108, 16 bytes", {}, true},
        {"another code first", {FaultKind::OtherCodeFirst, 109}, true, "", attitude, true},
        {"two frames: the first counts", {FaultKind::TwoFrames, 0, {1, 2}}, true, "", attitude, false},
        {"silent peer", {FaultKind::NoReply}, false, "Transport error: Operation timed out", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fc_.set_fault(108, row.fault);
        auto r = get(tx, 108);
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(r->success, row.success);
        EXPECT_EQ(r->code, 108);
        EXPECT_EQ(r->error.value_or(""), row.error);
        EXPECT_EQ(r->payload, row.payload);
        EXPECT_EQ(has_line(take_log_lines(kDaemonLog), "Code mismatch: запросили 108 получили 109"), row.mismatch_logged);
    }
    // The link is still good after all that.
    fc_.clear_fault(108);
    auto fine = get(tx, 108);
    ASSERT_TRUE(fine.ok());
    EXPECT_TRUE(fine->success);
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

TEST_F(DaemonTest, StopReleasesQueuedGetsUnanswered) {
    auto daemon = start_tcp();
    auto tx = daemon.get_command_sender();
    fc_.hold(1);
    auto busy = queue_get(tx, 1);
    ASSERT_TRUE(fc_.wait_for_frames(1));
    auto queued = queue_get(tx, 108);
    daemon.stop();
    fc_.release(1);
    ASSERT_TRUE(daemon.join().ok());

    EXPECT_TRUE(reply(std::move(busy)).value().success);  // the batch in progress completes
    EXPECT_FALSE(reply(std::move(queued)).has_value());   // "channel closed" for the service
    EXPECT_EQ(fc_.frame_count(), 1u);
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
    EXPECT_TRUE(next->success);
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
        EXPECT_TRUE(status->success);
        EXPECT_EQ(status->payload, row.expected_status);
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
        std::optional<Result<MspResponse>> out;
        EXPECT_TRUE((*rt)->spawn(await_get(handle->get_command_sender(), code, &out)).get().ok());
        return std::move(out).value();
    };
    auto board = get(4);
    ASSERT_TRUE(board.ok());
    EXPECT_TRUE(board->success);
    EXPECT_EQ(Bytes(board->payload.begin(), board->payload.begin() + 4), (Bytes{'T', 'N', '6', '8'}));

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
        EXPECT_FALSE(r->success);
        EXPECT_EQ(r->code, 108);
        EXPECT_EQ(r->error.value_or(""), row.error);
    }
}
