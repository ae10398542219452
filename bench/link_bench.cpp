// The flight-controller link and the MSP service's CPU cost, each figure a
// ratio of two things measured side by side in this one run, on loopback
// only and bounded in count and time:
//   1. GET round trips per second through the daemon against a fake flight
//      controller that answers after 1 ms, over those of a bare blocking
//      write-frame/read-frame client against an identical fake
//      (target >= 0.95);
//   2. the same over a pty paced at 115200 baud, the daemon and the bare
//      client taking turns on the same pty (target >= 0.9);
//   3. frames written per reply served to 64 concurrent waiters of one code
//      against the 1 ms fake (target <= 0.1);
//   4. the time the TCP transmitter takes to give up on a flight controller
//      that refuses every connection, over that of its three pauses after
//      the failed attempts (500, 700 and 1100 ms) slept on their own
//      (target 1.00 +- 0.05);
//   5. CPU time of the MSP service per GetAttitude served through gRPC at
//      100 and 500 calls/s, over the configuration service's CPU time per
//      GetMSPConfig at the same rates (target <= 1.2), and the CPU both
//      spend while idle. Each service runs in a process of its own, as in
//      use, and reports its own CPU time; the fake and the callers run here;
//   6. how long the link takes to stop (MspDaemonHandle::stop() until
//      join() returns, what Ctrl+C of the MSP service waits for) while it
//      waits on a silent controller, pauses between reconnect attempts,
//      connects to a listener that never answers, serves 64 callers, or
//      writes SETs to a line that takes nothing more (write not taken:
//      a TCP peer that never reads, a pty nobody reads), or idles with a
//      stream of RC SETs held for such a line in the kernel (which the
//      stop drops), over the same stop of an idle link (target: each under
//      100 ms).
// Rounds of the two sides alternate, so a change in the machine's load
// weighs on both alike; the load average is printed before and after.

#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_channel.hpp"
#include "usage.hpp"
#include "config/defaults.hpp"
#include "config/grpc_service.hpp"
#include "config/routes.hpp"
#include "msp/codec/decode.hpp"
#include "msp/codec/encode.hpp"
#include "msp/daemon.hpp"
#include "msp/grpc_service/server.hpp"
#include "msp/grpc_service/service_impl.hpp"
#include "msp/transmitters/tcp.hpp"
#include "qel/config.pb.h"
#include "qel/msp.pb.h"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "support/fake_fc.hpp"
#include "support/full_listener.hpp"
#include "support/silent_line.hpp"
#include "support/thread_state.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/unique_fd.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel_api_msp::MspCommandSender;
using qel_api_msp::MspDaemonHandle;
using qel_api_msp::TransportConfig;
using qel_api_utils::Result;
using qel_api_utils::UniqueFd;
using qel_api_utils::runtime::Runtime;
using qel_test_support::Fault;
using qel_test_support::FaultKind;
using qel_test_support::FakeFc;

namespace {

constexpr std::uint16_t kCode = 108;
constexpr int kRounds = 15;

// ---- 1 to 3: round trips and frames per reply ----

struct Outcome {
    int done = 0;
    int failed = 0;
    double seconds = 0;
    double rate() const { return seconds > 0 ? done / seconds : 0; }
};

Outcome median(std::vector<Outcome> rounds) {
    std::sort(rounds.begin(), rounds.end(), [](const Outcome& a, const Outcome& b) { return a.rate() < b.rate(); });
    return rounds[rounds.size() / 2];
}

void report(const char* what, const Outcome& o) {
    std::printf("  %-46s %6d ok %3d failed in %.3f s: %8.1f /s\n", what, o.done, o.failed, o.seconds, o.rate());
}

// One waiter: `count` GETs one after the other.
asio::awaitable<Result<void>> get_loop(MspCommandSender tx, int count, Outcome* out) {
    for (int i = 0; i < count; ++i) {
        auto r = co_await tx.get(kCode);
        (r.ok() && r->ok()) ? ++out->done : ++out->failed;
    }
    co_return qel_api_utils::ok_result();
}

// `waiters` concurrent waiters of one code, `per_waiter` GETs each.
Outcome through_daemon(Runtime& rt, MspDaemonHandle& daemon, int waiters, int per_waiter) {
    std::vector<Outcome> outcomes(waiters);
    std::vector<std::future<Result<void>>> tasks;
    const auto start = Clock::now();
    for (int w = 0; w < waiters; ++w) {
        tasks.push_back(rt.spawn(get_loop(daemon.get_command_sender(), per_waiter, &outcomes[w])));
    }
    for (auto& t : tasks) {
        if (t.wait_for(60s) != std::future_status::ready) {
            std::printf("a waiter did not finish\n");
            std::exit(1);
        }
    }
    Outcome total;
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& o : outcomes) {
        total.done += o.done;
        total.failed += o.failed;
    }
    return total;
}

// The baseline: a blocking client that writes the request frame and reads
// until the reply frame is whole, nothing else. Works on a socket or a tty.
class BareClient {
public:
    explicit BareClient(UniqueFd fd)
        : fd_(std::move(fd)), request_(*qel_api_msp::codec::Encoder().encode(kCode, {})) {}

    Outcome run(int count) {
        Outcome out;
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) exchange() ? ++out.done : ++out.failed;
        out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return out;
    }

private:
    bool exchange() {
        if (::write(fd_.get(), request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) return false;
        qel_api_msp::codec::Decoder decoder;
        std::uint8_t buf[2048];
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) return false;
            ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) return false;
            if (!decoder.decode_bytes(std::span(buf, static_cast<std::size_t>(n))).empty()) return true;
        }
    }

    UniqueFd fd_;
    qel_api_utils::Bytes request_;
};

UniqueFd connect_tcp(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A fake whose replies to kCode come 1 ms after the request.
void answer_after_1ms(FakeFc& fc) { fc.set_fault(kCode, Fault{FaultKind::Delay, 0, {}, 0, 1ms}); }

MspDaemonHandle start_daemon(TransportConfig config) {
    auto daemon = MspDaemonHandle::create(std::move(config));
    if (!daemon.ok()) {
        std::printf("daemon failed: %s\n", daemon.error().text.c_str());
        std::exit(1);
    }
    return std::move(*daemon);
}

// Rounds of the daemon and the bare client in turn; the medians compared.
double daemon_next_to_bare(MspDaemonHandle& daemon, BareClient& bare, int per_round, double target) {
    auto rt = Runtime::create(2);
    if (!rt.ok()) std::exit(1);
    (void)through_daemon(**rt, daemon, 1, per_round / 5);  // warm-up
    (void)bare.run(per_round / 5);
    std::vector<Outcome> daemon_rounds;
    std::vector<Outcome> bare_rounds;
    for (int round = 0; round < kRounds; ++round) {
        daemon_rounds.push_back(through_daemon(**rt, daemon, 1, per_round));
        bare_rounds.push_back(bare.run(per_round));
    }
    const Outcome d = median(daemon_rounds);
    const Outcome b = median(bare_rounds);
    report("through the daemon (median round)", d);
    report("bare write/read-frame client (median round)", b);
    const double ratio = d.rate() / b.rate();
    std::printf("  ratio daemon/bare: %.3f (target >= %.2f)\n\n", ratio, target);
    return ratio;
}

double round_trips_over_tcp() {
    std::printf("1. GET round trips over TCP loopback against a fake that answers after 1 ms\n");
    // One fake each: a fake serves one connection at a time.
    FakeFc fc;
    FakeFc bare_fc;
    answer_after_1ms(fc);
    answer_after_1ms(bare_fc);
    auto daemon = start_daemon(TransportConfig::tcp("127.0.0.1:" + std::to_string(fc.listen_tcp())));
    BareClient bare(connect_tcp(bare_fc.listen_tcp()));
    return daemon_next_to_bare(daemon, bare, 100, 0.95);
}

double round_trips_over_pty() {
    std::printf("2. GET round trips over a pty paced at 115200 baud\n");
    FakeFc fc;
    const std::string tty = fc.open_pty(true);
    auto daemon = start_daemon(TransportConfig::serial(tty, 115200));
    // The bare client opens the same (raw) tty; the two take turns on it.
    BareClient bare(UniqueFd(::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)));
    return daemon_next_to_bare(daemon, bare, 50, 0.9);
}

double frames_per_reply() {
    std::printf("3. Frames written per reply, 64 concurrent waiters of one code, fake answering after 1 ms\n");
    FakeFc fc;
    answer_after_1ms(fc);
    auto daemon = start_daemon(TransportConfig::tcp("127.0.0.1:" + std::to_string(fc.listen_tcp())));
    auto rt = Runtime::create(4);
    if (!rt.ok()) std::exit(1);
    const Outcome o = through_daemon(**rt, daemon, 64, 30);
    const double ratio = o.done ? static_cast<double>(fc.frame_count()) / o.done : 0;
    std::printf("  %d replies (%d failed), %zu frames: %.3f frames/reply (target <= 0.10)\n\n", o.done, o.failed,
                fc.frame_count(), ratio);
    return ratio;
}

// ---- 4: giving up on a refusing flight controller ----

// Rounds of TcpTransmitter::create against a port that refuses at once
// (a fake flight controller that has gone away) and of a thread sleeping
// the reconnect schedule's three pauses, in turn; the median of the rounds'
// ratios. Each connect is refused in microseconds, so only the pauses count.
double reconnect_schedule() {
    std::printf("4. Giving up on a flight controller that refuses every connection\n");
    std::uint16_t port = 0;
    {
        FakeFc gone;
        port = gone.listen_tcp();
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    constexpr int kReconnectRounds = 3;
    std::vector<double> ratios;
    double gave_up_ms = 0;
    double slept_ms = 0;
    for (int round = 0; round < kReconnectRounds; ++round) {
        auto started = Clock::now();
        auto tx = qel_api_msp::transmitters::tcp::TcpTransmitter::create(addr);
        const auto gave_up = Clock::now() - started;
        if (tx.ok()) {
            std::printf("  something accepted connections on %s; no figure\n\n", addr.c_str());
            return 0;
        }
        started = Clock::now();
        for (auto pause : {500ms, 700ms, 1100ms}) std::this_thread::sleep_for(pause);
        const auto slept = Clock::now() - started;
        ratios.push_back(std::chrono::duration<double>(gave_up) / std::chrono::duration<double>(slept));
        gave_up_ms += std::chrono::duration<double, std::milli>(gave_up).count() / kReconnectRounds;
        slept_ms += std::chrono::duration<double, std::milli>(slept).count() / kReconnectRounds;
    }
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios[ratios.size() / 2];
    std::printf("  gave up after %.0f ms on average; the three pauses alone took %.0f ms; median round ratio %.3f"
                " (rounds %.3f..%.3f; target 1.00 +- 0.05)\n\n",
                gave_up_ms, slept_ms, ratio, ratios.front(), ratios.back());
    return ratio;
}

// ---- 6: stopping the link in each of its waits ----

double stop_ms(MspDaemonHandle& daemon) {
    const auto started = Clock::now();
    daemon.stop();
    (void)daemon.join();
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// GETs of kCode queued from this thread, one waiter each.
std::vector<qel_api_utils::sync::OneShotReceiver<qel_api_msp::MspReply>> queue_gets(MspDaemonHandle& daemon, int n) {
    std::vector<qel_api_utils::sync::OneShotReceiver<qel_api_msp::MspReply>> waiters;
    auto tx = daemon.get_command_sender();
    for (int i = 0; i < n; ++i) {
        auto [reply_tx, reply_rx] = qel_api_utils::sync::make_oneshot<qel_api_msp::MspReply>();
        if (!tx.send(qel_api_msp::MspCommand{kCode, {}, false, std::move(reply_tx)})) std::exit(1);
        waiters.push_back(std::move(reply_rx));
    }
    return waiters;
}

enum class LinkState {
    Idle,
    SilentController,
    Reconnecting,
    Connecting,
    BusyCallers,
    WriteNotTaken,
    SerialWriteNotTaken,
    StreamNotRead,
    SerialStreamNotRead,
};

// One stop of a link brought into `state`.
double stop_in(LinkState state) {
    FakeFc fc;
    const std::string fc_addr = "127.0.0.1:" + std::to_string(fc.listen_tcp());
    switch (state) {
        case LinkState::Idle: {
            auto daemon = start_daemon(TransportConfig::tcp(fc_addr));
            return stop_ms(daemon);
        }
        case LinkState::SilentController:
        case LinkState::BusyCallers: {
            auto daemon = start_daemon(TransportConfig::tcp(fc_addr));
            if (state == LinkState::SilentController) {
                Fault silent;
                silent.kind = FaultKind::NoReply;
                fc.set_fault(kCode, silent);
            } else {
                fc.hold(kCode);
            }
            auto waiters = queue_gets(daemon, state == LinkState::BusyCallers ? 64 : 1);
            if (!fc.wait_for_frames(1)) std::exit(1);
            const double ms = stop_ms(daemon);
            fc.release(kCode);
            return ms;
        }
        case LinkState::Reconnecting: {
            std::uint16_t port = 0;
            {
                FakeFc gone;
                port = gone.listen_tcp();
            }
            auto daemon = MspDaemonHandle::start(TransportConfig::tcp("127.0.0.1:" + std::to_string(port)));
            if (!daemon.ok()) std::exit(1);
            // Refused at once: by now the first 500 ms pause is in progress.
            std::this_thread::sleep_for(100ms);
            return stop_ms(*daemon);
        }
        case LinkState::WriteNotTaken:
        case LinkState::SerialWriteNotTaken:
        case LinkState::StreamNotRead:
        case LinkState::SerialStreamNotRead: {
            // A line that never takes more. Large SETs fill its buffers (a
            // few MiB of a TCP socket's, about 20 KiB of a pty's) and the
            // worker waits for the line; a stream of RC SETs goes to the
            // kernel whole and the worker idles. The stop drops what the
            // kernel holds for the line.
            const bool tcp = state == LinkState::WriteNotTaken || state == LinkState::StreamNotRead;
            const bool large = state == LinkState::WriteNotTaken || state == LinkState::SerialWriteNotTaken;
            using qel_test_support::SilentLine;
            SilentLine line(tcp ? SilentLine::Kind::Tcp : SilentLine::Kind::Pty);
            const auto threads = qel_test_support::thread_ids();
            auto daemon = start_daemon(tcp ? TransportConfig::tcp(line.address())
                                           : TransportConfig::serial(line.address(), 115200));
            const pid_t worker = qel_test_support::new_thread(threads, qel_test_support::thread_ids());
            auto tx = daemon.get_command_sender();
            const qel_api_utils::Bytes payload(large ? qel_api_msp::codec::kMaxPayloadLength : 16, 0x5A);
            const int sets = large ? (tcp ? 96 : 4) : (tcp ? 2000 : 300);
            for (int i = 0; i < sets; ++i) {
                if (!tx.send(qel_api_msp::MspCommand{200, payload, true, std::nullopt})) std::exit(1);
            }
            if (worker == 0 || !line.wait_for_bytes(5s) || !qel_test_support::wait_until_asleep(worker, 5s)) {
                std::exit(1);
            }
            return stop_ms(daemon);
        }
        case LinkState::Connecting: {
            qel_test_support::FullListener full;
            if (!full.ok()) std::exit(1);
            auto daemon = MspDaemonHandle::start(TransportConfig::tcp("127.0.0.1:" + std::to_string(full.port())));
            if (!daemon.ok()) std::exit(1);
            std::this_thread::sleep_for(100ms);  // within the first 2 s connect attempt
            return stop_ms(*daemon);
        }
    }
    return 0;
}

// Rounds of every state in turn, each next to an idle stop of its own
// round; the medians compared.
bool stop_latencies() {
    std::printf("6. Stopping the link (stop() until join() returns) in each of its waits, against an idle link\n");
    struct Row {
        const char* name;
        LinkState state;
    };
    const Row rows[] = {
        {"a GET waiting on a silent controller", LinkState::SilentController},
        {"the reconnect schedule (controller gone)", LinkState::Reconnecting},
        {"a connect attempt in progress", LinkState::Connecting},
        {"64 callers, the reply held back", LinkState::BusyCallers},
        {"write not taken (TCP, a peer never reads)", LinkState::WriteNotTaken},
        {"write not taken (serial, a pty not read)", LinkState::SerialWriteNotTaken},
        {"RC stream held, not read (TCP)", LinkState::StreamNotRead},
        {"RC stream held, not read (serial)", LinkState::SerialStreamNotRead},
    };
    constexpr int kStopRounds = 5;
    bool met = true;
    for (const auto& row : rows) {
        std::vector<double> idle;
        std::vector<double> busy;
        for (int round = 0; round < kStopRounds; ++round) {
            idle.push_back(stop_in(LinkState::Idle));
            busy.push_back(stop_in(row.state));
        }
        std::sort(idle.begin(), idle.end());
        std::sort(busy.begin(), busy.end());
        const double i = idle[idle.size() / 2];
        const double b = busy[busy.size() / 2];
        met = met && busy.back() < 100;
        std::printf("  %-42s %7.3f ms (slowest %7.3f), idle %7.3f ms: ratio %6.1f (target: under 100 ms)\n",
                    row.name, b, busy.back(), i, i > 0 ? b / i : 0);
    }
    std::printf("\n");
    return met;
}

// ---- 5: CPU per served call ----

// A service in a child process. It reports its gRPC port once serving, then
// its CPU time (all threads, ns) for every byte it reads on its control
// pipe, and ends when that pipe closes.
class ServiceProcess {
public:
    enum class Kind { Msp, Config };

    // Forks before this process has any thread: a fork copies only the
    // calling thread, and gRPC's would be missing in the child.
    ServiceProcess(Kind kind) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
        UniqueFd child_in(to_child[0]);
        UniqueFd child_out(from_child[1]);
        to_.reset(to_child[1]);
        from_.reset(from_child[0]);
        pid_ = ::fork();
        if (pid_ < 0) std::exit(1);
        if (pid_ == 0) {
            to_.reset();
            from_.reset();
            serve(kind, child_in.get(), child_out.get());
            std::_Exit(0);
        }
    }
    ~ServiceProcess() {
        // The child ends when its control pipe closes.
        to_.reset();
        from_.reset();
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // The MSP service needs the fake's port before it can start.
    void send_port(std::uint16_t port) { write_all(to_.get(), &port, sizeof port); }
    std::uint16_t port() {
        std::uint16_t port = 0;
        read_all(from_.get(), &port, sizeof port);
        return port;
    }
    std::uint64_t cpu_ns() {
        const char ask = 'c';
        write_all(to_.get(), &ask, 1);
        std::uint64_t ns = 0;
        read_all(from_.get(), &ns, sizeof ns);
        return ns;
    }

private:
    static void write_all(int fd, const void* p, std::size_t n) {
        if (::write(fd, p, n) != static_cast<ssize_t>(n)) std::exit(1);
    }
    static void read_all(int fd, void* p, std::size_t n) {
        auto* bytes = static_cast<char*>(p);
        while (n > 0) {
            ssize_t got = ::read(fd, bytes, n);
            if (got <= 0) std::_Exit(1);
            bytes += got;
            n -= static_cast<std::size_t>(got);
        }
    }

    // As the service runs in use: a runtime of one thread per core and the
    // service's own gRPC server.
    static void serve(Kind kind, int in, int out) {
        auto rt = Runtime::create();
        if (!rt.ok()) return;
        std::optional<MspDaemonHandle> daemon;
        Result<std::unique_ptr<qel_api_rpc::GrpcServer>> server = qel_api_utils::Error::unknown("not started");
        if (kind == Kind::Msp) {
            std::uint16_t fc_port = 0;
            read_all(in, &fc_port, sizeof fc_port);
            daemon.emplace(start_daemon(TransportConfig::tcp("127.0.0.1:" + std::to_string(fc_port))));
            server = qel_api_msp::grpc_service::serve_msp_grpc(
                {0}, qel_api_msp::grpc_service::MspServiceImpl::create(daemon->get_command_sender()),
                (*rt)->executor(), (*rt)->stops());
        } else {
            auto impl = std::make_shared<qel_api_config::grpc_service::ConfigServiceImpl>(
                qel_api_rpc::ObserverServiceClient(qel_api_rpc::Channel::lazy({9})),
                qel_api_config::defaults::clone_default_config());
            server = qel_api_rpc::GrpcServer::start({0}, qel_api_config::config_routes(impl),
                                                    (*rt)->executor(), (*rt)->stops());
        }
        if (!server.ok()) return;
        const std::uint16_t port = (*server)->port();
        write_all(out, &port, sizeof port);
        char ask = 0;
        while (::read(in, &ask, 1) == 1) {
            timespec ts{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
            const std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + ts.tv_nsec;
            write_all(out, &ns, sizeof ns);
        }
        // Nothing to tear down in order: the process ends here.
        std::_Exit(0);
    }

    pid_t pid_ = -1;
    UniqueFd to_;    // the child's control pipe
    UniqueFd from_;  // the child's answers
};

// Blocking unary calls of one path at a steady rate, as a polling client.
class PacedCaller {
public:
    PacedCaller(std::uint16_t port, std::string path, const google::protobuf::Message& request)
        : stub_(loopback_channel(port)), path_(std::move(path)) {
        const std::string bytes = request.SerializeAsString();
        grpc::Slice slice(bytes);
        request_ = grpc::ByteBuffer(&slice, 1);
    }

    // Returns how many calls succeeded.
    int run(int rate, Clock::duration time) {
        const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
        const auto start = Clock::now();
        const int count = static_cast<int>(time / period);
        int ok = 0;
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(start + period * i);
            ok += call() ? 1 : 0;
        }
        return ok;
    }

private:
    bool call() {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 5s);
        grpc::ByteBuffer reply;
        std::promise<grpc::Status> done;
        stub_.UnaryCall(&context, path_, grpc::StubOptions(), &request_, &reply,
                        [&done](grpc::Status s) { done.set_value(std::move(s)); });
        return done.get_future().get().ok();
    }

    grpc::GenericStub stub_;
    std::string path_;
    grpc::ByteBuffer request_;
};

struct Cpu {
    double ns = 0;
    int calls = 0;
    double per_call_us() const { return calls ? ns / calls / 1000.0 : 0; }
};

// One service's CPU time over `time` of calls at `rate`.
Cpu turn(ServiceProcess& service, PacedCaller& caller, int rate, Clock::duration time) {
    Cpu cpu;
    const auto before = service.cpu_ns();
    cpu.calls = caller.run(rate, time);
    cpu.ns = static_cast<double>(service.cpu_ns() - before);
    return cpu;
}

// Rounds of one turn per service, in alternating order; the ratio is the
// median of the rounds' ratios, so a burst of load elsewhere on the machine
// spoils a round rather than the figure.
double cpu_ratio(int rate, Clock::duration time, int rounds, ServiceProcess& msp, PacedCaller& msp_caller,
                 ServiceProcess& config, PacedCaller& config_caller) {
    Cpu msp_total;
    Cpu config_total;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        Cpu m;
        Cpu c;
        if (round % 2 == 0) {
            m = turn(msp, msp_caller, rate, time);
            c = turn(config, config_caller, rate, time);
        } else {
            c = turn(config, config_caller, rate, time);
            m = turn(msp, msp_caller, rate, time);
        }
        ratios.push_back(m.per_call_us() / c.per_call_us());
        msp_total.ns += m.ns;
        msp_total.calls += m.calls;
        config_total.ns += c.ns;
        config_total.calls += c.calls;
    }
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios[ratios.size() / 2];
    std::printf("  %3d calls/s: MSP %5d GetAttitude, %6.1f us CPU each; config %5d GetMSPConfig, %6.1f us CPU each;"
                " median round ratio %.2f (rounds %.2f..%.2f; target <= 1.2)\n",
                rate, msp_total.calls, msp_total.per_call_us(), config_total.calls, config_total.per_call_us(), ratio,
                ratios.front(), ratios.back());
    return ratio;
}

void print_load(const char* when) {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) {
        std::printf("load average %s: %.2f %.2f %.2f (%u cores)\n", when, load[0], load[1], load[2],
                    std::thread::hardware_concurrency());
    }
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: qel_link_bench [PART]\n"
    "  Runs every part and prints the targets met; with PART (tcp, pty, frames,\n"
    "  reconnect, stop or cpu), that part only, for a profiler.\n";

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const std::vector<std::string> parts{"tcp", "pty", "frames", "reconnect", "stop", "cpu"};
    if (argc > 2 || (argc == 2 && std::find(parts.begin(), parts.end(), only) == parts.end())) {
        return qel_bench::usage(kUsage, argc, argv);
    }
    auto part = [&](const char* name) { return only.empty() || only == name; };
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured, also into a pipe
    // The service processes first, while this one has no thread yet.
    ServiceProcess msp(ServiceProcess::Kind::Msp);
    ServiceProcess config(ServiceProcess::Kind::Config);
    print_load("at the start");
    std::printf("\n");

    const double tcp = part("tcp") ? round_trips_over_tcp() : 0;
    const double pty = part("pty") ? round_trips_over_pty() : 0;
    const double frames = part("frames") ? frames_per_reply() : 0;
    const double reconnect = part("reconnect") ? reconnect_schedule() : 0;
    const bool stops_met = part("stop") ? stop_latencies() : false;
    if (!part("cpu")) return 0;

    std::printf("5. Service CPU time per call through gRPC (each service in its own process, paced callers)\n");
    FakeFc fc;  // instant answers: the MSP service's own work is what is measured
    msp.send_port(fc.listen_tcp());
    PacedCaller msp_caller(msp.port(), "/qel.msp.MspService/GetAttitude", qel::msp::GetDataRequest{});
    PacedCaller config_caller(config.port(), "/qel.config.ConfigService/GetMSPConfig",
                              qel::config::GetConfigRequest{});
    (void)msp_caller.run(200, 250ms);  // connections and first calls are not measured
    (void)config_caller.run(200, 250ms);
    bool cpu_met = true;
    for (int rate : {100, 500}) {
        const double ratio =
            cpu_ratio(rate, rate == 100 ? 1s : 500ms, 9, msp, msp_caller, config, config_caller);
        cpu_met = cpu_met && ratio <= 1.2;
    }
    const auto idle_from_msp = msp.cpu_ns();
    const auto idle_from_config = config.cpu_ns();
    std::this_thread::sleep_for(2s);
    const double msp_idle = static_cast<double>(msp.cpu_ns() - idle_from_msp) / 2e6;
    const double config_idle = static_cast<double>(config.cpu_ns() - idle_from_config) / 2e6;
    std::printf("  idle: MSP service %.2f ms CPU per second, config service %.2f ms CPU per second\n\n", msp_idle,
                config_idle);

    print_load("at the end");
    if (!only.empty()) return 0;  // the summary needs every part
    std::printf("targets: daemon/bare TCP %.3f %s, paced pty %.3f %s, frames/reply %.3f %s, reconnect %.3f %s,"
                " stops %s, CPU ratio %s\n",
                tcp, tcp >= 0.95 ? "met" : "NOT met", pty, pty >= 0.9 ? "met" : "NOT met", frames,
                frames <= 0.1 ? "met" : "NOT met", reconnect, std::abs(reconnect - 1.0) <= 0.05 ? "met" : "NOT met",
                stops_met ? "met" : "NOT met", cpu_met ? "met" : "NOT met");
    return 0;
}
