// MspServiceImpl against an in-process daemon: what the operations send,
// how daemon outcomes become statuses, and the Dynamixel bus lock.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "msp/grpc_service/service_impl.hpp"
#include "support/fake_daemon.hpp"
#include "support/run_coroutine.hpp"

namespace qel_api_msp::grpc_service {
namespace {

using qel_api_utils::ErrorCode;
using qel_test_support::FakeDaemon;
using qel_test_support::Recorded;
using qel_test_support::run;
using qel_test_support::start;
using qel_api_utils::Bytes;
using qel_test_support::get_within;

// A daemon behaviour and the status an operation ends with under it.
struct StatusRow {
    // Printed by SCOPED_TRACE so a failing row can be told apart from the others.
    const char* name;
    // Called with each recorded command; an empty optional means the daemon never answers that
    // command.
    FakeDaemon::Script script;
    // The status code and text the operation must end with under `script`.
    ErrorCode code;
    std::string text;
};

// Each test gets its own FakeDaemon and a three-thread runtime, with the service sending every
// command through the daemon's sender, so each command is recorded and answered by the current
// script.
class ServiceOps : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = qel_api_utils::runtime::Runtime::create(3);
        ASSERT_TRUE(rt.ok());
        rt_ = std::move(*rt);
        // Binding to daemon_.sender() is what lets daemon_.commands() show exactly what the
        // service sent.
        impl_ = MspServiceImpl::create(daemon_.sender());
    }

    // Blocks the test thread until the awaitable has finished on the fixture's runtime, then hands
    // back its result.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return qel_test_support::run(*rt_, std::move(task));
    }

    // Members are destroyed in reverse order, so impl_ and then the runtime go before the daemon
    // they send to.
    FakeDaemon daemon_;
    std::unique_ptr<qel_api_utils::runtime::Runtime> rt_;
    std::shared_ptr<MspServiceImpl> impl_;
};

TEST_F(ServiceOps, DaemonOutcomesBecomeStatuses) {
    const StatusRow rows[] = {
        {"dropped unanswered", [](const Recorded&) { return std::optional<MspReply>{}; },
         ErrorCode::DeadlineExceeded, "channel closed"},
        {"failed with text",
         [](const Recorded&) { return std::optional(FakeDaemon::failed("Transport error: Operation timed out")); },
         ErrorCode::Internal, "Transport error: Operation timed out"},
        {"too short", [](const Recorded&) { return std::optional(FakeDaemon::ok({1, 2, 3, 4, 5})); },
         ErrorCode::Internal, "Invalid attitude data length"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        daemon_.set_script(row.script);
        // set_script replaced the previous row's behaviour, so this call sees only the current
        // row's daemon.
        auto r = run(impl_->get(getters::get_attitude));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, row.code);
        EXPECT_EQ(r.error().text, row.text);
    }

    // The answer's payload is decoded; the request is one GET of 108 with an
    // empty payload.
    daemon_.set_script([](const Recorded&) { return std::optional(FakeDaemon::ok({10, 0, 0xFB, 0xFF, 0, 0})); });
    // Roll and pitch are little-endian signed 16-bit values: 10,0 gives 10 and 0xFB,0xFF gives
    // 0xFFFB, which is -5; six bytes pass the length check the five-byte row fails.
    auto attitude = run(impl_->get(getters::get_attitude));
    ASSERT_TRUE(attitude.ok());
    EXPECT_EQ(attitude->roll(), 10);
    EXPECT_EQ(attitude->pitch(), -5);
    // back() is the last command recorded, the GET this call made.
    auto sent = daemon_.commands().back();
    EXPECT_EQ(sent.code, 108);
    EXPECT_TRUE(sent.payload.empty());
    EXPECT_FALSE(sent.is_set);
}

TEST_F(ServiceOps, SettersQueueOnlyValidPayloads) {
    qel::msp::SetMotor motor;
    // 70000 exceeds the u16 range, so the whole SET is refused before anything is queued.
    for (unsigned v : {1000u, 1100u, 70000u}) motor.add_motor_values(v);
    auto refused = run(impl_->set(setters::set_motor_cmd, motor));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);

    qel::msp::SetHead head;
    // 511 is 0x01FF, which goes out little-endian as {0xFF, 0x01}.
    head.set_heading(511);
    ASSERT_TRUE(run(impl_->set(setters::set_head_cmd, head)).ok());

    // A payload no MSP v2 frame can carry is refused, not acknowledged and dropped.
    qel::msp::SetName name;
    // 65536 bytes is one more than a 16-bit length field can hold; 65535 is the largest payload
    // accepted.
    name.set_craft_name(std::string(65536, 'n'));
    auto too_long = run(impl_->set(setters::set_name_cmd, name));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().code, ErrorCode::InvalidArgument);
    name.set_craft_name(std::string(65535, 'n'));
    EXPECT_TRUE(run(impl_->set(setters::set_name_cmd, name)).ok());

    daemon_.close();
    auto commands = daemon_.commands();
    // Only the two accepted SETs were recorded: neither the refused motor values nor the
    // 65536-byte name sent anything.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].code, 211);
    EXPECT_EQ(commands[0].payload, (Bytes{0xFF, 0x01}));
    EXPECT_TRUE(commands[0].is_set);
    EXPECT_EQ(commands[1].payload.size(), 65535u);
}

TEST_F(ServiceOps, EndedDaemonFailsEverythingAtOnce) {
    daemon_.close();
    auto get = run(impl_->get(getters::get_status));
    auto set = run(impl_->set(setters::set_reboot_cmd, qel::msp::Reboot{}));
    qel::dxl::DxlDeviceRequest button;
    button.set_id(1);
    // Both Dynamixel reads fail the same way, which shows a failed exchange does not keep the bus
    // lock.
    auto read1 = run(impl_->read_device(dxl_reads::read_button, button, nullptr));
    auto read2 = run(impl_->read_device(dxl_reads::read_button, button, nullptr));  // the bus lock is free again
    for (const auto* r : {&get.error(), &set.error(), &read1.error(), &read2.error()}) {
        EXPECT_EQ(r->code, ErrorCode::Internal);
        EXPECT_EQ(r->text, "sending on a disconnected channel");
    }
    qel::dxl::DxlPingRequest ping;
    ping.set_id(1);
    auto pinged = run(impl_->ping(ping));
    ASSERT_TRUE(pinged.ok());  // a ping hides link failures
    EXPECT_FALSE(pinged->found());
}

// A Dynamixel bus behind the fake daemon: the SET 0x3000 carries the
// instruction, the next GET 0x3001 returns the addressed device's status
// packet (or nothing when no such device).
class DxlBus {
public:
    // Only ids in `devices` answer; any other id gets an empty status reply.
    explicit DxlBus(std::set<std::uint8_t> devices) : devices_(std::move(devices)) {}

    // Used as the daemon's script; the mutex is needed because the daemon calls it while the test
    // thread may be reading writes().
    std::optional<MspReply> operator()(const Recorded& c) {
        std::lock_guard lock(mutex_);
        if (c.code == MSP_CODE_DXL_WRITE) {
            const auto& p = c.payload;
            // Clearing first means an absent device leaves the following GET an empty reply, which
            // reads as "no device".
            pending_.clear();
            if (!devices_.count(p[2])) return std::nullopt;
            Bytes params;
            // A READ asks for p[6] bytes; each answered byte is 0x11, so a two-byte field reads
            // back as 0x1111.
            if (p[4] == dxl::v1::kRead) params.assign(p[6], 0x11);
            // Keeps the address and data, dropping the header, id, length, instruction and
            // trailing checksum; for example {28, 0x64, 0x00} is address 28 with the value 100.
            if (p[4] == dxl::v1::kWrite) writes_.push_back({p[2], Bytes(p.begin() + 5, p.end() - 1)});
            // Status packet: header, id, length (parameters + 2), then the error byte set by
            // set_error.
            pending_ = {0xFF, 0xFF, p[2], static_cast<std::uint8_t>(params.size() + 2), error_};
            pending_.insert(pending_.end(), params.begin(), params.end());
            unsigned sum = 0;
            for (std::size_t i = 2; i < pending_.size(); ++i) sum += pending_[i];
            // The checksum is the inverted low byte of the sum from the id onward; for id 1,
            // length 2 and error 4 it is ~7, which is 0xF8.
            pending_.push_back(static_cast<std::uint8_t>(~sum));
            return std::nullopt;
        }
        // Any other command, here the status GET, takes the pending packet and empties it, so a
        // second GET gets an empty reply.
        return FakeDaemon::ok(std::exchange(pending_, {}));
    }

    // Affects only status packets built after the call.
    void set_error(std::uint8_t e) {
        std::lock_guard lock(mutex_);
        error_ = e;
    }
    std::vector<std::pair<std::uint8_t, Bytes>> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    // Mutable so that the const writes() can lock it.
    mutable std::mutex mutex_;
    std::set<std::uint8_t> devices_;
    std::uint8_t error_ = 0;
    Bytes pending_;
    std::vector<std::pair<std::uint8_t, Bytes>> writes_;  // id, address + data
};

TEST_F(ServiceOps, DxlTransactionStatuses) {
    qel::dxl::DxlDeviceRequest req;
    req.set_id(1);
    const StatusRow rows[] = {
        // The link's own endings pass through unchanged; only a failed
        // exchange becomes "DXL read failed".
        {"dropped unanswered", [](const Recorded&) { return std::optional<MspReply>{}; },
         ErrorCode::DeadlineExceeded, "channel closed"},
        {"GET failed", [](const Recorded&) { return std::optional(FakeDaemon::failed("CRC/packet ошибка: code=12289")); },
         ErrorCode::Internal, "DXL read failed"},
        {"no status packet", [](const Recorded&) { return std::optional(FakeDaemon::ok({})); },
         ErrorCode::NotFound, "DXL: empty response"},
        {"five bytes", [](const Recorded&) { return std::optional(FakeDaemon::ok({0xFF, 0xFF, 1, 2, 0})); },
         ErrorCode::Internal, "DXL: EmptyResponse"},
        {"device error",
         [](const Recorded&) { return std::optional(FakeDaemon::ok({0xFF, 0xFF, 1, 2, 4, 0xF8})); },
         ErrorCode::Internal, "DXL: StatusError(4)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        daemon_.set_script(row.script);
        auto r = run(impl_->read_device(dxl_reads::read_button, req, nullptr));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, row.code);
        EXPECT_EQ(r.error().text, row.text);
        // Under every failing row a ping reports the device as absent instead of failing.
        qel::dxl::DxlPingRequest ping;
        ping.set_id(1);
        EXPECT_FALSE(run(impl_->ping(ping))->found());
    }

    // The exchange itself: SET 0x3000 with the READ packet, then GET 0x3001.
    auto commands = daemon_.commands();
    // The first two commands are the first row's exchange, which was recorded even though it went
    // unanswered.
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0].code, MSP_CODE_DXL_WRITE);
    EXPECT_TRUE(commands[0].is_set);
    // Id 1, length 4, instruction, address 27, count 1, then the checksum ~(1+4+2+27+1), which is
    // ~35, or 0xDC.
    EXPECT_EQ(commands[0].payload, (Bytes{0xFF, 0xFF, 0x01, 0x04, 0x02, 27, 1, 0xDC}));
    EXPECT_EQ(commands[1].code, MSP_CODE_DXL_READ);
    EXPECT_FALSE(commands[1].is_set);
    EXPECT_TRUE(commands[1].payload.empty());

    // Ids that do not fit send nothing.
    const auto before = daemon_.commands().size();
    // 254 and above are refused before any command is sent, including 256, which would wrap to 0
    // as a byte.
    for (std::uint32_t id : {254u, 255u, 256u}) {
        req.set_id(id);
        auto r = run(impl_->read_device(dxl_reads::read_button, req, nullptr));
        EXPECT_EQ(r.error().text, "DXL ID must be 0..253");
    }
    EXPECT_EQ(daemon_.commands().size(), before);
}

TEST_F(ServiceOps, BusLockKeepsExchangesWhole) {
    auto bus = std::make_shared<DxlBus>(std::set<std::uint8_t>{1, 2});
    daemon_.set_script([bus](const Recorded& c) { return (*bus)(c); });
    qel::dxl::DxlDeviceRequest req;
    req.set_id(1);
    std::vector<std::future<qel_api_utils::Result<qel::dxl::JoystickData>>> calls;
    // Eight reads on ids 1 and 2 start at once on the runtime, so they contend for the bus.
    for (int i = 0; i < 8; ++i) {
        req.set_id(1 + i % 2);
        calls.push_back(start(*rt_, impl_->read_device(dxl_reads::read_joystick, req, nullptr)));
    }
    for (auto& call : calls) {
        auto r = get_within(call);
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(r->pot_x0(), 0x1111u);
    }
    // Never two instructions before the status read of the first.
    auto commands = daemon_.commands();
    // Eight reads, each a SET and then a GET.
    ASSERT_EQ(commands.size(), 16u);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // Strict alternation is the bus lock at work: a second SET before the first GET would
        // clear the pending packet and hand the wrong status to the first caller.
        EXPECT_EQ(commands[i].code, i % 2 == 0 ? MSP_CODE_DXL_WRITE : MSP_CODE_DXL_READ) << "command " << i;
    }
    // The lock is free once all eight have finished.
    EXPECT_TRUE(run(impl_->read_device(dxl_reads::read_joystick, req, nullptr)).ok());
}

TEST_F(ServiceOps, MultiBlockWritesCheckEachBlockBeforeItsWrite) {
    auto bus = std::make_shared<DxlBus>(std::set<std::uint8_t>{1});
    daemon_.set_script([bus](const Recorded& c) { return (*bus)(c); });

    qel::dxl::WriteDriverDc1ChRequest dc1;
    // 40000 is beyond i16's 32767, so the second block fails its check after the first has been
    // written.
    dc1.set_id(1), dc1.set_power(100), dc1.set_goal_speed(40000);
    auto r = run(impl_->write_device(dxl_writes::write_driver_dc1_ch, dc1, nullptr));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "goal_speed must fit in i16");
    // The power block was written and stays written.
    ASSERT_EQ(bus->writes().size(), 1u);
    // The power block: address 28, then 100 as a little-endian u16.
    EXPECT_EQ(bus->writes()[0].second, (Bytes{28, 0x64, 0x00}));

    qel::dxl::WriteColorSensorConfigRequest color;
    color.set_id(1), color.set_light(10), color.set_black_lvl(300), color.set_white_lvl(7);
    auto ok = run(impl_->write_device(dxl_writes::write_color_sensor_config, color, nullptr));
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(ok->success());
    auto writes = bus->writes();
    // One write from the failed dc1 call plus the three colour-sensor blocks.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1].second, (Bytes{42, 10}));
    // 300 is 0x012C, written little-endian at address 44.
    EXPECT_EQ(writes[2].second, (Bytes{44, 0x2C, 0x01}));
    EXPECT_EQ(writes[3].second, (Bytes{46, 7}));

    // A failing first block ends the call with its status; later fields unchecked.
    bus->set_error(4);
    dc1.set_goal_speed(99999);
    auto failed = run(impl_->write_device(dxl_writes::write_driver_dc1_ch, dc1, nullptr));
    // The StatusError text, not the goal_speed range error, shows the call ended at the first
    // block.
    EXPECT_EQ(failed.error().text, "DXL: StatusError(4)");
}

TEST_F(ServiceOps, ScanPingsTheRangeInOrder) {
    auto bus = std::make_shared<DxlBus>(std::set<std::uint8_t>{3, 7, 12});
    daemon_.set_script([bus](const Recorded& c) { return (*bus)(c); });
    qel::dxl::DxlScanRequest scan;
    // The end id is exclusive: ids 0 to 9 are pinged, so 12 is never reached and 10 is not pinged.
    scan.set_start_id(0), scan.set_end_id(10);
    auto r = run(impl_->scan(scan));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::vector<std::uint32_t>(r->found_ids().begin(), r->found_ids().end()),
              (std::vector<std::uint32_t>{3, 7}));
    auto commands = daemon_.commands();
    // Ten pings, each a SET and then a GET.
    ASSERT_EQ(commands.size(), 20u);
    // payload[2] is the id byte of each ping's SET, so the pings go out in ascending order.
    for (std::uint8_t id = 0; id < 10; ++id) EXPECT_EQ(commands[2 * id].payload[2], id);

    struct Row {
        std::uint32_t start, end;
    };
    // An empty range and a reversed range both find nothing and send nothing.
    for (Row row : {Row{5, 5}, Row{3, 1}}) {
        scan.set_start_id(row.start), scan.set_end_id(row.end);
        EXPECT_EQ(run(impl_->scan(scan))->found_ids_size(), 0);
    }
    // An id of 254 at either end is refused, even as an exclusive end.
    for (Row row : {Row{254, 1}, Row{0, 254}}) {
        scan.set_start_id(row.start), scan.set_end_id(row.end);
        EXPECT_EQ(run(impl_->scan(scan)).error().text, "DXL ID must be 0..253");
    }
    // None of the four later scans sent a command.
    EXPECT_EQ(daemon_.commands().size(), 20u);
}

TEST_F(ServiceOps, AbandonedCallGivesTheBusLockUp) {
    auto bus = std::make_shared<DxlBus>(std::set<std::uint8_t>{1});
    daemon_.set_script([bus](const Recorded& c) { return (*bus)(c); });
    auto call = qel_api_utils::runtime::StopRegistry::create();
    // The stop comes before the call, so the call must give up before it sends anything.
    call->stop();
    auto r = run(impl_->dxl_read(1, 26, 2, call));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::Cancelled);
    EXPECT_TRUE(daemon_.commands().empty());
    // A later read without a stop succeeds, so the cancelled call released the bus lock.
    EXPECT_TRUE(run(impl_->dxl_read(1, 26, 2, nullptr)).ok());

    qel::dxl::DxlScanRequest scan;
    scan.set_start_id(0), scan.set_end_id(200);
    // A scan honours the same stop and ends with Cancelled instead of pinging 200 ids.
    EXPECT_EQ(run(impl_->scan(scan, call)).error().code, ErrorCode::Cancelled);
}

}  // namespace
}  // namespace qel_api_msp::grpc_service
