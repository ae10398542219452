// The MSP service's main task through its start-up and ending, against
// stand-in observer and configuration services and the fake flight
// controller, all on free loopback ports.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "msp/detail/resync.hpp"
#include "msp/run.hpp"
#include "msp/set_codes.hpp"
#include "qel/msp.pb.h"
#include "rpc/client.hpp"
#include "set_frames.hpp"
#include "support/earlier_host.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_fc.hpp"
#include "support/fake_observer.hpp"
#include "support/fake_peers.hpp"
#include "support/log_lines.hpp"
#include "support/ports.hpp"
#include "support/recording_sink.hpp"
#include "support/run_coroutine.hpp"
#include "support/served_routes.hpp"
#include "support/thread_state.hpp"
#include "utils/unique_fd.hpp"

namespace qel_api_msp {
namespace {

using qel_api_utils::ErrorCode;
using qel_api_utils::runtime::Runtime;
using qel_test_support::PeerLog;
using qel_test_support::free_port;
using qel_test_support::get_within;
using qel_test_support::Listener;

constexpr const char* kDaemonLog = "qel_api_msp::daemon";

class MspMainTask : public ::testing::Test {
public:
    void SetUp() override {
        observer_.emplace(log_);
        config_.emplace(qel_test_support::config_routes(log_));

        qel::config::MspConfig msp;
        msp.set_transport("tcp");
        msp.set_ip("127.0.0.1");
        msp.set_port(fc_port_);
        msp.mutable_grpc()->set_port(1);  // never read: the table's address is used
        log_->set_msp_config(msp);

        addrs_ = qel_api_utils::Addrs{{observer_->addr(), config_->addr(), {free_port()}, {0}, {0}, {0}}};
        auto rt = Runtime::create(3);
        ASSERT_TRUE(rt.ok());
        rt_ = std::move(*rt);
    }

    void TearDown() override {
        rt_.reset();
        config_.reset();
        observer_.reset();
    }

    std::future<qel_api_utils::Result<void>> start() { return rt_->spawn(run(addrs_, rt_->stops())); }

    qel_api_utils::Result<void> run_to_end() {
        auto done = start();
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the main task did not end";
            rt_->stops()->stop();
        }
        return get_within(done);
    }

    // Points the service at the fake's pty (opened once; not paced: what is
    // written crosses it at once, however busy the machine); the TCP
    // settings then point nowhere.
    void use_serial() {
        if (!tty_) tty_ = fc_.open_pty(false);
        auto msp = log_->msp_config();
        msp.set_transport("serial");
        msp.set_serial_port(*tty_);
        msp.set_baudrate(115200);
        msp.set_port(free_port());
        log_->set_msp_config(msp);
    }

    // The board information comes `delay` after it was asked for.
    void board_info_after(std::chrono::milliseconds delay) {
        fc_.set_fault(4, qel_test_support::Fault{qel_test_support::FaultKind::Delay, 0, {}, 0, delay});
    }

    // The controller, one command each 10 ms, answers an earlier host's
    // SETs for a minute before the next GET's reply.
    void answer_sets_without_end() {
        fc_.command_cycle(std::chrono::milliseconds(10));
        fc_.answer_earlier_sets({}, std::vector<std::uint16_t>(6000, set_codes::kSetRawRc));
    }

    std::shared_ptr<PeerLog> log_ = std::make_shared<PeerLog>();
    qel_test_support::FakeFc fc_;
    const std::uint16_t fc_port_ = fc_.listen_tcp();
    std::optional<std::string> tty_;
    std::optional<qel_test_support::FakeObserver> observer_;
    std::optional<qel_test_support::ServedRoutes> config_;
    qel_api_utils::Addrs addrs_{};
    std::unique_ptr<Runtime> rt_;
};

TEST_F(MspMainTask, StartsServesAndStopsQuietly) {
    // Only the exact word "serial" opens the serial link; the other link's
    // settings point nowhere, so the wrong choice cannot reach the fake.
    struct Row {
        const char* transport;
        bool serial;
    };
    for (const Row row : {Row{"Serial", false}, Row{"serial", true}}) {
        SCOPED_TRACE(row.transport);
        TearDown();
        log_ = std::make_shared<PeerLog>();
        SetUp();
        if (row.serial) {
            use_serial();
        } else {
            auto msp = log_->msp_config();
            msp.set_transport(row.transport);
            msp.set_serial_port("/nonexistent/tty");
            log_->set_msp_config(msp);
        }
        auto done = start();
        ASSERT_TRUE(log_->wait_for("NotifyReady"));
        EXPECT_EQ(log_->of("WaitForService"), std::vector<std::string>{"msp"});
        EXPECT_EQ(log_->of("SelectConfigByDrone"), std::vector<std::string>{"TN68"});
        EXPECT_EQ(log_->of("NotifyReady"), std::vector<std::string>{"msp"});
        EXPECT_TRUE(log_->of("NotifyFailed").empty());

        // Serving on the table's entry 2 once ready was reported.
        auto client_rt = Runtime::create(1);
        auto reply = qel_test_support::run(**client_rt, qel_api_rpc::unary_call<qel::msp::Attitude>(
                                                            qel_api_rpc::Channel::lazy(addrs_[2]),
                                                            "/qel.msp.MspService/GetAttitude",
                                                            qel::msp::GetDataRequest{}));
        ASSERT_TRUE(reply.ok()) << reply.error().text;
        EXPECT_EQ(reply->yaw(), 180);

        rt_->stops()->stop();
        auto result = get_within(done);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
    }
}

constexpr const char* kTimedOut = "code: 'Internal error', message: \"Transport error: Operation timed out\"";

TEST_F(MspMainTask, AStartUpStepThatFailsEndsTheTaskWithItsStatusText) {
    using namespace std::chrono_literals;
    struct Row {
        const char* name;
        void (*arrange)(MspMainTask&);
        std::string error;
        std::vector<std::string> selected;
        std::size_t failed;  // NotifyFailed calls
    };
    const Row rows[] = {
        {"observer refuses the wait",
         [](MspMainTask& t) {
             t.log_->fail("WaitForService",
                          qel_api_utils::Error::deadline_exceeded("превышено время ожидания для запуска"));
         },
         "code: 'Deadline expired before operation could complete', message: \"превышено время ожидания для запуска\"",
         {}, 0},
        {"board info too short", [](MspMainTask& t) { t.fc_.set_reply(4, std::vector<std::uint8_t>(17, 0)); },
         "code: 'Internal error', message: \"Invalid board info data length\"", {}, 0},
        {"selection refused",
         [](MspMainTask& t) { t.log_->fail("SelectConfigByDrone", qel_api_utils::Error::internal("Failed to notify observer: x")); },
         "code: 'Internal error', message: \"Failed to notify observer: x\"", {"TN68"}, 0},
        {"ready refused",
         [](MspMainTask& t) {
             t.log_->fail("NotifyReady", qel_api_utils::Error::failed_precondition(
                                             "не удалось перевести сервис в статус запущенного"));
         },
         "code: 'The system is not in a state required for the operation's execution', message: \"не удалось "
         "перевести сервис в статус запущенного\"",
         {"TN68"}, 0},
        // A silent controller fails the start as soon as ever: a board
        // information that comes later than the link waits for a reply is
        // not waited for.
        {"the board information late (TCP)", [](MspMainTask& t) { t.board_info_after(1300ms); }, kTimedOut, {}, 0},
        {"the board information late (serial)",
         [](MspMainTask& t) {
             t.use_serial();
             t.board_info_after(300ms);
         },
         kTimedOut, {}, 0},
        // A controller that sends answers to SETs and never the reply (a
        // minute of them, more than the link waits for) holds the start no
        // longer than the link's bound.
        {"only answers to SETs, without end (TCP)", [](MspMainTask& t) { t.answer_sets_without_end(); },
         kTimedOut, {}, 0},
        {"only answers to SETs, without end (serial)",
         [](MspMainTask& t) {
             t.use_serial();
             t.answer_sets_without_end();
         },
         kTimedOut, {}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        log_ = std::make_shared<PeerLog>();
        fc_.set_reply(4, {'T', 'N', '6', '8', 1, 0, 0, 0, 0, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'});
        fc_.clear_fault(4);
        fc_.command_cycle(0ms);
        fc_.answer_earlier_sets({}, {});  // also ends what the row before left going out
        SetUp();
        row.arrange(*this);
        auto result = run_to_end();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, row.error);
        EXPECT_EQ(log_->of("SelectConfigByDrone"), row.selected);
        EXPECT_EQ(log_->of("NotifyFailed").size(), row.failed);
    }
}

TEST_F(MspMainTask, DaemonThatCannotStartIsReportedOnce) {
    auto msp = log_->msp_config();
    const auto port = free_port();
    msp.set_port(port);
    log_->set_msp_config(msp);
    log_->fail("NotifyFailed", qel_api_utils::Error::internal("observer trouble"));  // does not change the error
    auto result = run_to_end();
    ASSERT_FALSE(result.ok());
    // The transmitter's own text, naming the address it could not reach.
    EXPECT_NE(result.error().text.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << result.error().text;
    EXPECT_EQ(log_->of("NotifyFailed"), std::vector<std::string>{"msp"});
    EXPECT_TRUE(log_->of("NotifyReady").empty());
}

TEST_F(MspMainTask, TakenPortEndsTheServiceBeforeItStarts) {
    Listener taken;  // a second MSP service, say, where one already serves
    addrs_[2] = {taken.port()};
    auto result = run_to_end();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "Address already in use (os error 98)");
    // The observer hears nothing (the service serving there stays ready),
    // and the flight controller is not touched.
    EXPECT_TRUE(log_->of("WaitForService").empty());
    EXPECT_TRUE(log_->of("NotifyFailed").empty());
    EXPECT_TRUE(log_->of("GetMSPConfig").empty());
    EXPECT_EQ(fc_.connections_accepted(), 0u);
}

TEST_F(MspMainTask, NoObserverIsATransportError) {
    addrs_[0] = {free_port()};
    auto result = run_to_end();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "transport error");
    EXPECT_TRUE(log_->of("GetMSPConfig").empty());
}

// The messages of the warnings and errors logged since the sink was last
// cleared, whatever their target.
std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& line : qel_test_support::RecordingSink::installed().lines()) {
        if (line.level != qel_api_utils::log::Level::Off && line.level <= qel_api_utils::log::Level::Warn) {
            out.push_back(line.message);
        }
    }
    return out;
}

std::size_t board_info_requests(const qel_test_support::FakeFc& fc) {
    const auto frames = fc.frames();
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.code == 4; }));
}

// A start soon after another process's stop on a busy line: the
// controller's firmware still answers the SETs that process wrote, to
// whoever holds the line now, before the new start's first request and
// while it waits for its reply. The start comes up at its first call with
// no warning, whatever codes those SETs had, and however many of them the
// controller, one command a cycle, still works through before it answers
// (seconds of them: far longer than the link waits for a silent
// controller, and more bytes than a reply may have); a frame of a GET's
// code that nobody asked for is still a warning.
TEST_F(MspMainTask, ComesUpAtItsFirstCallWhileTheControllerAnswersAnEarlierProcesssSets) {
    using namespace std::chrono_literals;
    using qel_test_support::Fault;
    using qel_test_support::FaultKind;
    struct Row {
        const char* name;
        std::vector<std::uint16_t> at_accept;     // answers from the connection on (TCP)
        std::vector<std::uint16_t> before_reply;  // answers once the first request came, before its reply
        Fault board_info_fault;
        std::vector<std::string> warnings;
        bool serial = false;
        std::chrono::milliseconds cycle{0};  // the controller's, one command each
    };
    const Row rows[] = {
        {"answers to every setter's code", {200, 200, 214}, {200, 11, 47, 49, 68, 211, 214, 221, 200}, {}, {}},
        {"a frame of a GET's code before the reply", {}, {200}, {FaultKind::OtherCodeFirst, 109, {}, 0, {}, true},
         {"Code mismatch: запросили 4 получили 109"}},
        {"250 answers 10 ms apart (TCP)", std::vector<std::uint16_t>(250, set_codes::kSetRawRc), {}, {}, {}, false,
         10ms},
        {"400 answers 10 ms apart (serial)", {}, std::vector<std::uint16_t>(400, set_codes::kSetRawRc), {}, {}, true,
         10ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        log_ = std::make_shared<PeerLog>();
        SetUp();
        if (row.serial) use_serial();
        fc_.command_cycle(row.cycle);
        fc_.answer_earlier_sets(row.at_accept, row.before_reply);
        fc_.set_fault(4, row.board_info_fault);
        const std::size_t asked_before = board_info_requests(fc_);
        qel_test_support::take_log_lines("");
        auto done = start();
        ASSERT_TRUE(log_->wait_for("NotifyReady")) << fmt::format("{}", fmt::join(warnings(), "\n"));
        EXPECT_TRUE(log_->of("NotifyFailed").empty());
        EXPECT_EQ(board_info_requests(fc_) - asked_before, 1u);
        EXPECT_EQ(warnings(), row.warnings);
        // Those written while the first request waited were read with it,
        // and skipped.
        const auto daemon_lines = qel_test_support::take_log_lines(kDaemonLog);
        const auto skipped = std::count_if(daemon_lines.begin(), daemon_lines.end(),
                                           [](const std::string& l) { return l.rfind("Answer to SET ", 0) == 0; });
        EXPECT_GE(static_cast<std::size_t>(skipped), row.before_reply.size());
        rt_->stops()->stop();
        EXPECT_EQ(get_within(done).error().code, ErrorCode::Cancelled);
    }
}

// Fulfilled when `text` is logged under `target` (until the sink is
// cleared), with the thread that logged it.
std::future<pid_t> when_logged(std::string target, std::string text) {
    auto seen = std::make_shared<std::promise<pid_t>>();
    auto once = std::make_shared<std::once_flag>();
    auto future = seen->get_future();
    qel_test_support::RecordingSink::installed().on_line(
        [seen, once, target = std::move(target), text = std::move(text)](const qel_test_support::LogLine& line) {
            if (line.target == target && line.message == text) {
                std::call_once(*once, [&] { seen->set_value(::gettid()); });
            }
        });
    return future;
}

constexpr const char* kTcpLog = "qel_api_msp::transmitters::tcp";

// The waits of the link a stop must cut short. Each names the line the wait
// would log had it run to its end (none for a wait that never ends), or
// the one that would take the stop for a failure, which must not come.
enum class Wait {
    Idle,
    SilentController,
    Reconnecting,
    Connecting,
    BusyCallers,
    WriteNotTaken,
    SerialRunWrite,
    SerialRunCrossing,
};

struct LinkWait {
    Wait wait;
    const char* name;
    const char* target;
    const char* not_logged;  // a format with the port of the full listener, where there is one
};

constexpr LinkWait kLinkWaits[] = {
    {Wait::Idle, "Idle", kDaemonLog, ""},
    {Wait::SilentController, "AGetWaitingOnASilentController", kDaemonLog, "Oшибка передачи GET 4: Operation timed out"},
    {Wait::Reconnecting, "TheReconnectScheduleWithTheControllerGone", kTcpLog, "Reconnect attempt 2 failed"},
    {Wait::Connecting, "AConnectAttemptInProgress", kTcpLog, "Не удалось подключиться по адресу 127.0.0.1:{}. Попытка переподключеня"},
    {Wait::BusyCallers, "ManyBusyCallers", kDaemonLog, "Oшибка передачи GET 108: Operation timed out"},
    {Wait::WriteNotTaken, "AWriteTheLineDoesNotTake", kDaemonLog, ""},
    {Wait::SerialRunWrite, "TheSerialStartsResyncRunOnAFullLine", kDaemonLog,
     "Не удалось создать Serial передатчик: link stopped"},
    {Wait::SerialRunCrossing, "TheSerialStartsWaitForItsRunToCrossASlowLine", kDaemonLog,
     "Не удалось создать Serial передатчик: link stopped"},
};

// Fills the pty `fc` serves at `tty` while `fc` reads nothing: from then
// on a write to the tty waits. The pty moves what it took into its far
// end's buffer (4095 bytes) after the write, making room again; once that
// buffer is full, nothing does.
void fill(const std::string& tty, const qel_test_support::FakeFc& fc) {
    constexpr std::size_t kFarEndHolds = 4095;
    qel_api_utils::UniqueFd fd(::open(tty.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    ASSERT_TRUE(fd.valid());
    const std::vector<std::uint8_t> chunk(4096, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const std::size_t held = fc.held();
        if (::write(fd.get(), chunk.data(), chunk.size()) > 0) continue;
        ASSERT_EQ(errno, EAGAIN);
        if (held >= kFarEndHolds) return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the far end holds " << held;
        pollfd room{fd.get(), POLLOUT, 0};
        (void)::poll(&room, 1, 100);
    }
}

// Whatever the link is waiting on, a stop ends the task without that wait
// running out.
class MspMainTaskStop : public MspMainTask, public ::testing::WithParamInterface<LinkWait> {
protected:
    bool in(Wait wait) const { return wait == GetParam().wait; }

    void set_port(std::uint16_t port) {
        auto msp = log_->msp_config();
        msp.set_port(port);
        log_->set_msp_config(msp);
    }

    // Before the task starts: the controller and the settings for the wait.
    void arrange() {
        if (in(Wait::SilentController)) {
            fc_.set_fault(4, qel_test_support::Fault{qel_test_support::FaultKind::NoReply});
        } else if (in(Wait::Reconnecting)) {
            set_port(free_port());
            log_line_ = when_logged(kTcpLog, "Reconnect attempt 1 failed");
        } else if (in(Wait::Connecting)) {
            full_.emplace();
            ASSERT_TRUE(full_->ok());
            set_port(full_->port());
            log_line_ = when_logged(kDaemonLog, "Worker thread spawned, creating transmitter...");
        } else if (in(Wait::WriteNotTaken)) {
            set_serial(115200);
        } else if (in(Wait::SerialRunWrite)) {
            // The controller hangs with the line full: the run's write waits.
            const auto tty = set_serial(115200);
            fc_.stall();
            fill(tty, fc_);
            log_line_ = when_logged(kDaemonLog, "Worker thread spawned, creating transmitter...");
        } else if (in(Wait::SerialRunCrossing)) {
            // 257 bytes take 8.6 s at 300 baud.
            set_serial(300);
        }
    }

    // The serial link on the fake's (unpaced) pty; returns its tty.
    std::string set_serial(std::uint32_t baud_rate) {
        auto msp = log_->msp_config();
        msp.set_transport("serial");
        msp.set_serial_port(fc_.open_pty(false));
        msp.set_baudrate(baud_rate);
        log_->set_msp_config(msp);
        return msp.serial_port();
    }

    // Returns once the task's link is in the wait.
    void reach() {
        if (in(Wait::SilentController)) {
            ASSERT_TRUE(fc_.wait_for_frames(1));
        } else if (in(Wait::Reconnecting) || in(Wait::Connecting)) {
            get_within(std::move(log_line_));
        } else if (in(Wait::SerialRunWrite)) {
            // Past that line the worker's one wait is the write's.
            ASSERT_TRUE(qel_test_support::wait_until_asleep(get_within(std::move(log_line_)), std::chrono::seconds(5)));
        } else if (in(Wait::SerialRunCrossing)) {
            // The run has been written; the worker waits for it to cross.
            ASSERT_TRUE(fc_.wait_for_bytes(detail::kResyncLength));
        } else {
            ASSERT_TRUE(log_->wait_for("NotifyReady"));
        }
        if (in(Wait::BusyCallers)) {
            const auto before = fc_.frame_count();
            fc_.hold(108);
            calls_ = call_many<qel::msp::Attitude>(32, "/qel.msp.MspService/GetAttitude", qel::msp::GetDataRequest{});
            ASSERT_TRUE(fc_.wait_for_frames(before + 1));
        } else if (in(Wait::WriteNotTaken)) {
            // The controller hangs; SETs larger than the pty's buffer follow.
            // Once their bytes wait on the line, the link is in a write that
            // cannot end.
            fc_.stall();
            qel::msp::SetRawRC rc;
            for (int i = 0; i < 32767; ++i) rc.add_rc_channels(1500);
            for (auto& queued : call_many<qel::msp::SetDataStatus>(4, "/qel.msp.MspService/SetRawRCCmd", rc)) {
                ASSERT_TRUE(get_within(queued).ok());
            }
            ASSERT_TRUE(fc_.wait_for_stalled_input());
        }
    }

    // Starts `n` calls of `path` on a runtime of the test's.
    template <class Reply, class Request>
    std::vector<std::future<qel_api_utils::Result<Reply>>> call_many(int n, const char* path, const Request& request) {
        if (!client_rt_) {
            auto rt = Runtime::create(2);
            EXPECT_TRUE(rt.ok());
            client_rt_ = std::move(*rt);
        }
        auto channel = qel_api_rpc::Channel::lazy(addrs_[2]);
        std::vector<std::future<qel_api_utils::Result<Reply>>> calls;
        for (int i = 0; i < n; ++i) {
            calls.push_back(
                qel_test_support::start(*client_rt_, qel_api_rpc::unary_call<Reply>(channel, path, request)));
        }
        return calls;
    }

    void TearDown() override {
        calls_.clear();
        client_rt_.reset();
        fc_.release(108);
        MspMainTask::TearDown();
    }

    std::optional<qel_test_support::FullListener> full_;
    std::future<pid_t> log_line_;
    std::vector<std::future<qel_api_utils::Result<qel::msp::Attitude>>> calls_;
    std::unique_ptr<Runtime> client_rt_;
};

TEST_P(MspMainTaskStop, EndsTheTaskWithoutWaitingOutTheLink) {
    qel_test_support::take_log_lines("");
    arrange();
    auto done = start();
    reach();
    rt_->stops()->stop();
    auto result = get_within(done);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
    if (in(Wait::BusyCallers)) {
        for (auto& call : calls_) EXPECT_FALSE(get_within(call).ok());  // every caller is answered
    }
    // The runtime's end destroys what the task still holds: the daemon's
    // handle joins its thread here, after whatever wait it was in.
    rt_.reset();
    std::string not_logged = GetParam().not_logged;
    if (full_) not_logged = fmt::format(fmt::runtime(not_logged), full_->port());
    const auto lines = qel_test_support::take_log_lines(GetParam().target);
    if (!not_logged.empty()) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), not_logged), 0) << not_logged;
    }
    EXPECT_TRUE(log_->of("NotifyFailed").empty());
}

INSTANTIATE_TEST_SUITE_P(EveryWaitOfTheLink, MspMainTaskStop, ::testing::ValuesIn(kLinkWaits),
                         [](const ::testing::TestParamInfo<LinkWait>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel_api_msp

namespace qel_api_msp {
namespace {

// A frame the host's side cut short (a stop, a crash, a cable pulled) stays
// half-read in the controller's parser, which has no inter-byte time-out and
// keeps its state across TCP connections: the next start's first bytes
// would be taken as its rest. The next start still comes up at once, since
// the resync run it writes first completes that frame, and the controller
// reads nothing outside a frame but the run's zeros (no 'R', '#', 0x02 or
// '$' that firmware would act on). Every cut of an RC SET, over both links,
// and the cut that leaves the longest rest the run must complete: an MSP v2
// frame of a 255-byte payload (a SetNameCmd) cut right after the low byte
// of its length, which waits for 257 bytes (the high byte, the payload, the
// checksum).
struct Cut {
    bool serial;
    std::size_t bytes;     // of the frame's first bytes left on the line
    bool longest = false;  // the frame: the 255-byte SetNameCmd, else an RC SET (25 bytes)
};

void PrintTo(const Cut& cut, std::ostream* os) {
    *os << (cut.serial ? "serial" : "TCP") << ", " << (cut.longest ? "a 255-byte name" : "an RC SET") << " cut after "
        << cut.bytes << " bytes";
}

qel_api_utils::Bytes frame_of(const Cut& cut) {
    if (cut.longest) return qel_msp_test::set_frame(set_codes::kSetName, qel_api_utils::Bytes(255, 'N'));
    return qel_msp_test::rc_set_frame(0);
}

class MspMainTaskAfterACut : public MspMainTask, public ::testing::WithParamInterface<Cut> {};

TEST_P(MspMainTaskAfterACut, ComesUpAtItsFirstStart) {
    fc_.parse_as_firmware(true);
    const auto frame = frame_of(GetParam());
    const qel_api_utils::Bytes cut(frame.begin(), frame.begin() + static_cast<long>(GetParam().bytes));
    if (GetParam().longest) {
        ASSERT_EQ(cut.back(), 255) << "the cut ends with the length's low byte";
    }
    if (GetParam().serial) {
        auto msp = log_->msp_config();
        msp.set_transport("serial");
        msp.set_serial_port(fc_.open_pty(false));
        msp.set_baudrate(115200);
        log_->set_msp_config(msp);
        qel_test_support::leave_on_tty(msp.serial_port(), cut);
    } else {
        qel_test_support::leave_on_tcp(fc_port_, cut);
    }
    ASSERT_TRUE(fc_.wait_for_bytes(cut.size()));
    qel_test_support::take_log_lines(kDaemonLog);

    auto done = start();
    ASSERT_TRUE(log_->wait_for("NotifyReady"));
    EXPECT_TRUE(log_->of("NotifyFailed").empty());
    for (const auto& line : qel_test_support::take_log_lines(kDaemonLog)) {
        EXPECT_EQ(line.rfind("Code mismatch", 0), std::string::npos) << line;
    }
    rt_->stops()->stop();
    EXPECT_EQ(get_within(done).error().code, ErrorCode::Cancelled);
    for (const std::uint8_t byte : fc_.outside_frames()) EXPECT_EQ(byte, 0) << "read outside a frame";
}

// "$X<", the flag, the code's two bytes and the length's low byte.
constexpr std::size_t kThroughTheLengthsLowByte = 7;

std::vector<Cut> every_cut() {
    std::vector<Cut> out;
    const std::size_t frame = qel_msp_test::rc_set_frame(0).size();
    for (const bool serial : {false, true}) {
        for (std::size_t bytes = 1; bytes < frame; ++bytes) out.push_back({serial, bytes});
        out.push_back({serial, kThroughTheLengthsLowByte, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryCutOfAnRcSetAndTheLongestRest, MspMainTaskAfterACut, ::testing::ValuesIn(every_cut()),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                             return fmt::format("{}{}After{}Bytes", info.param.serial ? "Serial" : "Tcp",
                                                info.param.longest ? "LongestRest" : "", info.param.bytes);
                         });

}  // namespace
}  // namespace qel_api_msp
