/*
 * Checks qel_runtime, which runs a service's main task on a Runtime and turns the task's end into
 * one outcome line under the qel_api_core::qel_api_core target plus the returned Result. The cases
 * cover a task that finishes or fails, an error text built while the sink is silenced, an
 * exception escaping the task, a Ctrl+C stop, a Ctrl+C listener that cannot be set up, and a
 * SIGINT handler installed beforehand. The Ctrl+C cases run qel_runtime on a std::async thread,
 * wait until the task reports it is parked, then send SIGINT to the process. The last test
 * snapshots the process state inside the log call for the outcome line, to show a gRPC server, its
 * pending call, the task frame and the worker thread are all gone by then.
 */
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "core/qel_runtime.hpp"
#include "support/ports.hpp"
#include "support/recording_sink.hpp"
#include "support/run_coroutine.hpp"
#include "utils/log/log.hpp"

namespace asio = boost::asio;
using qel_api_core::qel_runtime;
using qel_api_utils::Error;
using qel_api_utils::Result;
using qel_api_utils::log::Level;
using qel_api_utils::runtime::MainTask;
using qel_api_utils::runtime::Runtime;
using qel_api_utils::runtime::StopRegistry;
using qel_test_support::accepts_connections;
using qel_test_support::LogLine;
using qel_test_support::RecordingSink;
using qel_test_support::get_within;

namespace {

// Target of the task's own lines, distinct from the runtime's target, so the recorded lines show
// which side wrote each one.
constexpr std::string_view kTestTarget = "qel_api_core_test";

// Builds a runtime with the given number of io threads; callers pass 1 where a stop's callbacks
// must not run beside the task.
std::unique_ptr<Runtime> make_runtime(unsigned threads = 2) {
    auto runtime = Runtime::create(threads);
    EXPECT_TRUE(runtime.ok());
    return std::move(*runtime);
}

// Keeps only the message texts, so sequences can be compared without levels or targets.
std::vector<std::string> messages(const std::vector<LogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.message);
    return out;
}

// Raises SIGINT in this process, as Ctrl+C would; ASSERT_EQ is usable here because the function
// returns void.
void press_ctrl_c() { ASSERT_EQ(::kill(::getpid(), SIGINT), 0); }

// Writes a line when the main task's frame is destroyed, wherever it stood.
struct DropLine {
    // Logged from the destructor, so its place among the recorded lines shows when the frame went
    // away relative to the outcome line.
    ~DropLine() { QEL_INFO(kTestTarget, "main task dropped"); }
};

// Logs once and ends with the given result, so a run records exactly this line and then the
// outcome line.
MainTask ends_with(Result<void> outcome) {
    QEL_INFO(kTestTarget, "main task ran");
    co_return outcome;
}

MainTask throws() {
    throw std::runtime_error("broken invariant");
    // The co_return makes the function a coroutine, so the throw happens inside the task body
    // rather than in the call to throws().
    co_return qel_api_utils::ok_result();
}

// Runs until it is stopped; its pending wait is cancelled by the stop.
MainTask waits_forever(std::shared_ptr<StopRegistry> stops, std::shared_ptr<std::promise<void>> started) {
    DropLine drop_line;
    // An hour is far beyond any test's run, so only the stop's cancel ends this wait.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(1));
    // The cancel is posted to the timer's executor, so it runs on the io thread and not on
    // whichever thread raises the stop; the returned handle is kept in the frame while the task
    // waits.
    auto stop_wait = stops->on_stop([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
    QEL_INFO(kTestTarget, "main task waiting");
    // Set only after the stop callback is registered, so a SIGINT sent once the caller sees this
    // finds the cancel in place.
    started->set_value();
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The error code is ignored; the registry's stopped flag tells a stop apart from the timer
    // running out.
    if (stops->stopped()) co_return Error::cancelled("stopped");
    co_return qel_api_utils::ok_result();
}

// Runs waits_forever as the service `display_name` and presses Ctrl+C once
// it waits; the run's result. One io thread: the stop's timer cancel must not
// run beside the task's own use of the timer.
Result<void> run_until_ctrl_c(std::string_view display_name) {
    auto runtime = make_runtime(1);
    auto started = std::make_shared<std::promise<void>>();
    auto started_future = started->get_future();
    auto task = waits_forever(runtime->stops(), started);
    // The run blocks until the task ends, so it goes on another thread while this one sends the
    // signal; capturing by reference holds because the future is collected before the function
    // returns.
    auto run = std::async(std::launch::async,
                          [&] { return qel_runtime(display_name, std::move(runtime), std::move(task)); });
    // Waits until the task is parked on its timer, so the signal arrives while the task is
    // suspended.
    get_within(started_future);
    press_ctrl_c();
    return get_within(run);
}

// One case: the task's result and what the run must return and log; line is both the outcome
// message and, for a failure, the returned error text.
struct OutcomeRow {
    const char* name;
    Result<void> task_outcome;
    bool ok;
    Level level;
    std::string line;
};

TEST(QelRuntime, MainTaskOutcomeBecomesOneLineAndTheResult) {
    auto& sink = RecordingSink::installed();
    const OutcomeRow rows[] = {
        {"success", qel_api_utils::ok_result(), true, Level::Info, "MSP сервис остановлен"},
        {"error", Error::internal("code: 'Internal error'"), false, Level::Error,
         "MSP ошибка code: 'Internal error'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sink.clear();
        // Each row builds a fresh runtime, since qel_runtime takes ownership of the one it is
        // given.
        auto result = qel_runtime("MSP", make_runtime(), ends_with(row.task_outcome));
        ASSERT_EQ(result.ok(), row.ok);
        if (!row.ok) {
            // The returned text equals the logged line: the display name, a fixed word, then the
            // task's own error text.
            EXPECT_EQ(result.error().text, row.line);
        }

        const auto lines = sink.lines();
        // Exactly two lines: the task's own, then the outcome line.
        ASSERT_EQ(messages(lines), (std::vector<std::string>{"main task ran", row.line}));
        EXPECT_EQ(lines.back().level, row.level);
        // The outcome line is logged under the runtime's target, not the task's.
        EXPECT_EQ(lines.back().target, "qel_api_core::qel_api_core");
    }
}

TEST(QelRuntime, ErrorTextIsBuiltEvenWhenNoLineIsWritten) {
    // The filter lets nothing through; the text must still reach the caller.
    auto& sink = RecordingSink::installed();
    sink.clear();
    // With the sink silenced, the message must still be formatted, because the returned error
    // carries it.
    sink.silence();
    auto result = qel_runtime("GATEWAY", make_runtime(), ends_with(Error::internal("не удалось забиндить gateway")));
    ASSERT_FALSE(result.ok());
    // The display name GATEWAY is put in front of the task's error text, as in the logged form.
    EXPECT_EQ(result.error().text, "GATEWAY ошибка не удалось забиндить gateway");
    EXPECT_TRUE(sink.lines().empty());
    sink.clear();
}

TEST(QelRuntime, CtrlCDropsTheMainTaskBeforeTheOutcomeLine) {
    auto& sink = RecordingSink::installed();
    sink.clear();
    // Ctrl+C counts as a clean stop: the run returns ok, although the task's own code ends with a
    // cancelled error once stopped.
    EXPECT_TRUE(run_until_ctrl_c("Observer").ok());
    // The frame's destruction is logged before the Ctrl+C outcome line, and no other task line
    // follows the wait.
    EXPECT_EQ(messages(sink.lines()),
              (std::vector<std::string>{"main task waiting", "main task dropped", "Ctrl+C, остановка процесса..."}));
}

TEST(QelRuntime, ExceptionEscapingTheMainTaskIsRethrownWithoutOutcomeLine) {
    auto& sink = RecordingSink::installed();
    sink.clear();
    // The (void) discards the result of a call that is expected to throw instead of returning.
    EXPECT_THROW((void)qel_runtime("CONFIG", make_runtime(), throws()), std::runtime_error);
    // No outcome line is written when the task throws.
    EXPECT_TRUE(sink.lines().empty());
}

// With no file descriptor left the Ctrl+C listener cannot be set up. The
// service never ran, so that is a failure of the run, not a stop.
[[noreturn]] void run_without_free_descriptors() {
    auto& sink = RecordingSink::installed();
    auto runtime = make_runtime();
    // dup returns the lowest free descriptor, and closing it again leaves only its number. E.g.
    // with 0 to 4 open, lowest_free is 5.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A soft limit of 5 allows descriptors 0 to 4 only, so the next one, which the Ctrl+C listener
    // needs, fails with too many open files. The runtime is built before this, so its own
    // descriptors already exist.
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &limit);

    auto result = qel_runtime("MSP", std::move(runtime), ends_with(qel_api_utils::ok_result()));
    // Result and lines go to stderr for EXPECT_EXIT to match, because this runs in a child process
    // whose memory the parent cannot read.
    std::fprintf(stderr, "result: %s\n", result.ok() ? "ok" : result.error().text.c_str());
    for (const auto& line : sink.lines()) {
        std::fprintf(stderr, "line: %d %s %s\n", static_cast<int>(line.level), line.target.c_str(),
                     line.message.c_str());
    }
    // Exits with 0 whatever happened, so the regex alone decides the outcome.
    std::exit(0);
}

TEST(QelRuntimeDeathTest, CtrlCListenerThatCannotBeSetUpFailsTheRun) {
#ifdef QEL_SANITIZED
    GTEST_SKIP() << "takes every file descriptor, and the sanitizer runtime needs some for its own checks";
#endif
    // The regex wants the failure as the returned text and exactly one recorded line carrying the
    // same text under the runtime's target.
    EXPECT_EXIT(run_without_free_descriptors(), testing::ExitedWithCode(0),
                R"(^result: MSP ошибка Too many open files \(os error 24\)
line: 1 qel_api_core::qel_api_core MSP ошибка Too many open files \(os error 24\)
$)");
}

// The interrupt reaches the handler the process had before, during a run and
// after it, and a run started later still sees Ctrl+C.
std::atomic<int> g_previous_handler_calls{0};
// Counts calls to the process's own handler; atomic because it runs in signal context.
void previous_handler(int) { g_previous_handler_calls.fetch_add(1); }

TEST(QelRuntime, PreviousSigintHandlerStillRuns) {
    auto& sink = RecordingSink::installed();
    g_previous_handler_calls.store(0);
    // Installed before any run, as a host program would have it.
    struct sigaction host {};
    host.sa_handler = previous_handler;
    sigemptyset(&host.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &host, nullptr), 0);

    // Two runs check that the first run's teardown leaves Ctrl+C handling working for the next
    // run.
    for (int run_no = 1; run_no <= 2; ++run_no) {
        SCOPED_TRACE(run_no);
        sink.clear();
        EXPECT_TRUE(run_until_ctrl_c("MSP").ok());
        EXPECT_EQ(sink.lines().back().message, "Ctrl+C, остановка процесса...");
        // Each press during a run also reaches this handler: after run 1 the count is 1, after run
        // 2 it is 3.
        EXPECT_EQ(g_previous_handler_calls.load(), 2 * run_no - 1);

        // Between runs: nothing of ours reacts, the host still does.
        sink.clear();
        press_ctrl_c();
        // The press between runs reaches only the previous handler, making the count 2 after run 1
        // and 4 after run 2, and logs nothing.
        EXPECT_EQ(g_previous_handler_calls.load(), 2 * run_no);
        EXPECT_TRUE(sink.lines().empty());
    }
}

// ---- The teardown proof -------------------------------------------------

// What the process looked like when the outcome line was written.
struct Probe {
    // Counts threads that have run the task; a thread_local WorkerMark subtracts again when its
    // thread exits.
    std::atomic<int> live_workers{0};
    std::atomic<bool> server_shut_down{false};
    // Set from the reactor's OnCancel, which the server's shutdown triggers.
    std::atomic<bool> call_cancelled{false};
    std::atomic<bool> frame_destroyed{false};
    // Set by the reactor's constructor when the call reaches the server; the test sends a single
    // call, so it is set once.
    std::promise<void> call_arrived;
    std::promise<int> ready;  // the server's port
};

struct WorkerMark {
    // The paired increment and decrement tie the count to the mark's lifetime, which for a
    // thread_local is the lifetime of its thread.
    explicit WorkerMark(Probe* probe) : probe_(probe) { probe_->live_workers.fetch_add(1); }
    ~WorkerMark() { probe_->live_workers.fetch_sub(1); }
    Probe* probe_;
};

struct FrameMark {
    Probe* probe;
    // Records that the task's frame was destroyed.
    ~FrameMark() { probe->frame_destroyed.store(true); }
};

// Holds every call open until the server cancels it.
class HangingService final : public grpc::CallbackGenericService {
public:
    explicit HangingService(Probe* probe) : probe_(probe) {}

    // The reactor never reads or writes, so the call stays open until cancellation; OnCancel
    // finishes it with CANCELLED and OnDone, gRPC's last callback for a reactor, frees it.
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
        class Reactor final : public grpc::ServerGenericBidiReactor {
        public:
            explicit Reactor(Probe* probe) : probe_(probe) { probe_->call_arrived.set_value(); }
            void OnCancel() override {
                probe_->call_cancelled.store(true);
                Finish(grpc::Status::CANCELLED);
            }
            void OnDone() override { delete this; }

        private:
            Probe* probe_;
        };
        return new Reactor(probe_);
    }

private:
    Probe* probe_;
};

// The objects the main task owns; the service outlives the server.
struct ServerParts {
    // service is declared before server, so the server is destroyed first and never outlives the
    // service it dispatches to.
    explicit ServerParts(Probe* probe) : service(probe) {}
    HangingService service;
    std::unique_ptr<grpc::Server> server;
};

struct PendingCall {
    grpc::ClientContext context;
    // Declared before request, which is built from it, because members initialize in declaration
    // order.
    grpc::Slice empty{std::string()};
    grpc::ByteBuffer request{&empty, 1};
    grpc::ByteBuffer reply;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
};

MainTask serve_until_stopped(std::shared_ptr<StopRegistry> stops, std::shared_ptr<Probe> probe) {
    // thread_local: constructed the first time a thread runs this line and destroyed when that
    // thread exits, so live_workers returns to 0 only once the runtime's thread has ended.
    thread_local WorkerMark mark(probe.get());
    FrameMark frame_mark{probe.get()};

    auto parts = std::make_shared<ServerParts>(probe.get());
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port; BuildAndStart writes the chosen port into port.
    builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&parts->service);
    parts->server = builder.BuildAndStart();
    // On failure the task ends before any stop callback is registered.
    if (!parts->server || port == 0) co_return Error::internal("server did not start");
    // Shutdown with a deadline of now cancels calls still in flight at once, which fires the
    // reactor's OnCancel.
    auto stop_server = stops->on_stop([parts, probe] {
        parts->server->Shutdown(std::chrono::system_clock::now());
        probe->server_shut_down.store(true);
    });

    // A client call in flight that only the shutdown ends.
    auto call = std::make_shared<PendingCall>();
    call->channel = grpc::CreateChannel("ipv6:[::1]:" + std::to_string(port), grpc::InsecureChannelCredentials());
    call->stub = std::make_unique<grpc::GenericStub>(call->channel);
    // The completion callback holds the shared PendingCall, keeping the context and buffers alive
    // until the call ends.
    call->stub->UnaryCall(&call->context, "/test.Hang/Call", grpc::StubOptions(), &call->request, &call->reply,
                          [call](grpc::Status) {});
    // Cancels the client's side of the call as well when the stop comes.
    auto cancel_call = stops->on_stop([call] { call->context.TryCancel(); });
    // Blocks this thread until the server has created the reactor, so the port is reported only
    // once the call is being held.
    get_within(probe->call_arrived.get_future());  // the call is held by the server

    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto stop_wait = stops->on_stop([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
    // Only now does the test send SIGINT, with the server, the call and the wait's cancel all
    // registered.
    probe->ready.set_value(port);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Reached only after the wait ends; the run is still expected to return ok for a Ctrl+C stop.
    co_return Error::cancelled("stopped");
}

TEST(QelRuntime, CtrlCTearsTheServiceDownBeforeTheOutcomeLine) {
    auto& sink = RecordingSink::installed();
    sink.clear();
    auto probe = std::make_shared<Probe>();
    auto ready = probe->ready.get_future();

    // Snapshot of the probe, taken inside the log call for the outcome line.
    struct Seen {
        bool server_shut_down, call_cancelled, frame_destroyed, port_refuses;
        int live_workers;
    };
    std::promise<Seen> seen;
    auto seen_future = seen.get_future();
    int port = 0;
    // The callback runs while the line is being written, so it sees the state at that moment; port
    // is read there and has been set from ready by then.
    sink.on_line([&](const LogLine& line) {
        if (line.message != "Ctrl+C, остановка процесса...") return;
        seen.set_value({probe->server_shut_down.load(), probe->call_cancelled.load(), probe->frame_destroyed.load(),
                        !accepts_connections(port), probe->live_workers.load()});
    });

    // One io thread, so the thread_local mark lives on a single thread whose exit brings
    // live_workers to 0.
    auto runtime = make_runtime(1);
    auto task = serve_until_stopped(runtime->stops(), probe);
    auto run = std::async(std::launch::async, [&] { return qel_runtime("Observer", std::move(runtime), std::move(task)); });
    port = get_within(ready);
    // Shows the port was open before the stop, so a refusal afterwards comes from the teardown.
    ASSERT_TRUE(accepts_connections(port));
    press_ctrl_c();
    ASSERT_TRUE(get_within(run).ok());

    const Seen at_outcome = get_within(seen_future);
    EXPECT_TRUE(at_outcome.server_shut_down);
    EXPECT_TRUE(at_outcome.call_cancelled);
    EXPECT_TRUE(at_outcome.frame_destroyed);
    EXPECT_TRUE(at_outcome.port_refuses);
    // No runtime thread was still alive when the outcome line was written.
    EXPECT_EQ(at_outcome.live_workers, 0);
    sink.clear();
}

}  // namespace
