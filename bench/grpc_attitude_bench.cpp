// GetAttitude through the whole MSP service (gRPC dispatch, MspServiceImpl,
// daemon, TCP link) against the instant fake flight controller, side by side
// with a trivial gRPC server on the same libgrpc++ that answers a constant
// Attitude. Both are driven by the same blocking callers over the same kind
// of channel, 1, 8 and 64 at a time. At each level the two servers take
// turns in short bursts, so that the load of a shared machine weighs on both
// alike; each level is bounded in calls and time. Loopback only.
//
// Prints calls per second and p99 latency of both, their ratio (target:
// the service reaches 0.7 of the trivial server's rate), and the number of
// flight-controller frames per served reply (concurrent reads of one code
// share an exchange; target: at most 0.1 with 64 callers).
//
// `qel_grpc_attitude_bench service|trivial CALLERS` drives one server at one
// level only, for a profiler.
//
// `qel_grpc_attitude_bench port PORT CALLERS MILLISECONDS` drives a server
// that runs elsewhere on [::1]:PORT (the MSP service of a whole stack, for
// bench/gateway_bench.py) for that long, and prints one line:
// "calls N seconds S rate R p99_us P failures F".

#include <utility>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_channel.hpp"
#include "usage.hpp"
#include "msp/daemon.hpp"
#include "msp/grpc_service/server.hpp"
#include "msp/grpc_service/service_impl.hpp"
#include "qel/msp.pb.h"
#include "support/fake_fc.hpp"
#include "utils/runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPath = "/qel.msp.MspService/GetAttitude";
constexpr std::size_t kMaxCalls = 40000;        // per server and level
constexpr int kRounds = 10;                     // bursts per server and level
constexpr auto kBurst = 200ms;
constexpr unsigned kCallers[] = {1, 8, 64};

grpc::ByteBuffer to_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

// The baseline: reads the request, answers the constant reply.
class ConstReactor final : public grpc::ServerGenericBidiReactor {
public:
    explicit ConstReactor(const grpc::ByteBuffer* reply) : reply_(reply) { StartRead(&request_); }
    void OnReadDone(bool ok) override {
        if (!ok) {
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
            return;
        }
        StartWriteAndFinish(reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

private:
    grpc::ByteBuffer request_;
    const grpc::ByteBuffer* reply_;
};

class ConstService final : public grpc::CallbackGenericService {
public:
    ConstService() {
        qel::msp::Attitude attitude;
        attitude.set_roll(12), attitude.set_pitch(-34), attitude.set_yaw(180);
        reply_ = to_buffer(attitude.SerializeAsString());
    }
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
        return new ConstReactor(&reply_);
    }

private:
    grpc::ByteBuffer reply_;
};

struct Level {
    double rate = 0;        // calls per second
    double p99_us = 0;      // latency
    std::size_t calls = 0;
    std::size_t failures = 0;
};

// Every call made to one server at one level, over its bursts.
struct Tally {
    std::vector<double> latencies_us;
    double seconds = 0;
    std::size_t failures = 0;

    Level level() {
        std::sort(latencies_us.begin(), latencies_us.end());
        Level level;
        level.calls = latencies_us.size();
        level.failures = failures;
        level.rate = seconds > 0 ? static_cast<double>(level.calls) / seconds : 0;
        if (!latencies_us.empty()) {
            level.p99_us = latencies_us[std::min(level.calls - 1, level.calls * 99 / 100)];
        }
        return level;
    }
};

// One server as the callers see it: a channel of its own and a generic stub.
class Target {
public:
    explicit Target(std::uint16_t port) : stub_(loopback_channel(port)), request_(to_buffer("")) {}

    // The connection and the first exchanges are not measured.
    void warm_up() {
        Tally ignored;
        for (int i = 0; i < 50; ++i) call(ignored.latencies_us, ignored.failures);
    }

    // `callers` threads making blocking unary calls back to back, for `time`
    // or `max_calls` calls, whichever ends first.
    void burst(unsigned callers, Clock::duration time, std::size_t max_calls, Tally& tally) {
        std::vector<std::vector<double>> latencies(callers);
        std::vector<std::size_t> failures(callers, 0);
        std::atomic<std::size_t> issued{0};
        std::latch ready(static_cast<std::ptrdiff_t>(callers) + 1);
        Clock::time_point deadline;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (unsigned c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                ready.arrive_and_wait();
                while (!go.load()) std::this_thread::yield();
                while (issued.fetch_add(1) < max_calls && Clock::now() < deadline) call(latencies[c], failures[c]);
            });
        }
        ready.arrive_and_wait();
        const auto start = Clock::now();
        deadline = start + time;
        go.store(true);
        for (auto& t : threads) t.join();
        tally.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        for (unsigned c = 0; c < callers; ++c) {
            tally.latencies_us.insert(tally.latencies_us.end(), latencies[c].begin(), latencies[c].end());
            tally.failures += failures[c];
        }
    }

private:
    void call(std::vector<double>& latencies_us, std::size_t& failures) {
        grpc::ClientContext context;
        grpc::ByteBuffer reply;
        std::promise<grpc::Status> done;
        const auto t0 = Clock::now();
        stub_.UnaryCall(&context, kPath, grpc::StubOptions(), &request_, &reply,
                        [&done](grpc::Status s) { done.set_value(std::move(s)); });
        const bool ok = done.get_future().get().ok();
        latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) ++failures;
    }

    grpc::GenericStub stub_;
    const grpc::ByteBuffer request_;
};

// The `port` mode: another process's server, one burst.
int drive_port(std::uint16_t port, unsigned callers, std::chrono::milliseconds time) {
    Target target(port);
    target.warm_up();
    Tally tally;
    target.burst(callers, time, std::numeric_limits<std::size_t>::max(), tally);
    const Level level = tally.level();
    std::printf("calls %zu seconds %.3f rate %.1f p99_us %.1f failures %zu\n", level.calls, tally.seconds, level.rate,
                level.p99_us, level.failures);
    return level.failures == 0 ? 0 : 1;
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: qel_grpc_attitude_bench\n"
    "         every level against both servers, with the targets met\n"
    "       qel_grpc_attitude_bench service|trivial CALLERS\n"
    "         one server at one level only, for a profiler\n"
    "       qel_grpc_attitude_bench port PORT CALLERS MILLISECONDS\n"
    "         the server on [::1]:PORT for that long; prints one line:\n"
    "         \"calls N seconds S rate R p99_us P failures F\"\n";

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 5 && mode == "port") {
        const auto port = qel_bench::port(argv[2]);
        const auto callers = qel_bench::count(argv[3]);
        const auto time = qel_bench::count(argv[4]);
        if (!port || !callers || !time) return qel_bench::usage(kUsage, argc, argv);
        return drive_port(*port, *callers, std::chrono::milliseconds(*time));
    }
    const bool one_level = argc == 3 && (mode == "service" || mode == "trivial");
    const std::optional<unsigned> callers = one_level ? qel_bench::count(argv[2]) : std::nullopt;
    if (argc > 1 && !callers) return qel_bench::usage(kUsage, argc, argv);
    const std::string only = one_level ? mode : "";
    const unsigned only_callers = callers.value_or(0);

    auto rt = qel_api_utils::runtime::Runtime::create(0);
    if (!rt.ok()) return 1;
    auto& runtime = **rt;

    qel_test_support::FakeFc fc;
    const auto fc_port = fc.listen_tcp();
    auto daemon = qel_api_msp::MspDaemonHandle::create(
        qel_api_msp::TransportConfig::tcp("127.0.0.1:" + std::to_string(fc_port)));
    if (!daemon.ok()) {
        std::fprintf(stderr, "daemon: %s\n", daemon.error().text.c_str());
        return 1;
    }
    auto service = qel_api_msp::grpc_service::serve_msp_grpc(
        {0}, qel_api_msp::grpc_service::MspServiceImpl::create(daemon->get_command_sender()), runtime.executor(),
        runtime.stops());
    if (!service.ok()) {
        std::fprintf(stderr, "service: %s\n", service.error().text.c_str());
        return 1;
    }

    ConstService trivial_service;
    grpc::ServerBuilder builder;
    int trivial_port = 0;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &trivial_port);
    builder.RegisterCallbackGenericService(&trivial_service);
    auto trivial = builder.BuildAndStart();
    if (!trivial || trivial_port == 0) {
        std::fprintf(stderr, "trivial server did not start\n");
        return 1;
    }

    const auto service_port = (*service)->port();
    const auto baseline_port = static_cast<std::uint16_t>(trivial_port);
    if (!only.empty()) {
        Target target(only == "service" ? service_port : baseline_port);
        target.warm_up();
        Tally tally;
        target.burst(only_callers, kBurst * kRounds, kMaxCalls, tally);
        const Level level = tally.level();
        std::printf("%s, %u callers: %.0f calls/s, p99 %.0f us\n", only.c_str(), only_callers, level.rate,
                    level.p99_us);
        trivial->Shutdown(std::chrono::system_clock::now() + 1s);
        runtime.shutdown();
        return 0;
    }

    std::printf("GetAttitude, calls/s and p99 latency (%d alternating bursts of %lld ms per server and level, "
                "at most %zu calls)\n",
                kRounds, static_cast<long long>(kBurst.count()), kMaxCalls);
    std::printf("%8s %14s %12s %14s %12s %7s %16s\n", "callers", "service/s", "p99 us", "trivial/s", "p99 us", "ratio",
                "frames/reply");
    bool met = true;
    bool shared = false;
    for (unsigned callers : kCallers) {
        Target svc_target(service_port);
        Target base_target(baseline_port);
        svc_target.warm_up();
        base_target.warm_up();
        Tally svc_tally;
        Tally base_tally;
        std::uint64_t frames = 0;
        // The two servers take turns, so a change in the machine's load
        // between bursts weighs on both alike.
        for (int round = 0; round < kRounds; ++round) {
            auto service_burst = [&] {
                const auto before = fc.frame_count();
                svc_target.burst(callers, kBurst, kMaxCalls / kRounds, svc_tally);
                frames += fc.frame_count() - before;
            };
            auto baseline_burst = [&] { base_target.burst(callers, kBurst, kMaxCalls / kRounds, base_tally); };
            if (round % 2 == 0) {
                service_burst();
                baseline_burst();
            } else {
                baseline_burst();
                service_burst();
            }
        }
        const Level svc = svc_tally.level();
        const Level base = base_tally.level();
        const double ratio = base.rate > 0 ? svc.rate / base.rate : 0;
        const double per_reply = svc.calls ? static_cast<double>(frames) / static_cast<double>(svc.calls) : 0;
        std::printf("%8u %14.0f %12.0f %14.0f %12.0f %7.2f %16.3f\n", callers, svc.rate, svc.p99_us, base.rate,
                    base.p99_us, ratio, per_reply);
        if (svc.failures || base.failures) {
            std::printf("         failures: service %zu, trivial %zu\n", svc.failures, base.failures);
        }
        met = met && ratio >= 0.7;
        if (callers == 64) shared = per_reply <= 0.1;
    }
    std::printf("target (service >= 0.7 x trivial at every level): %s\n", met ? "met" : "NOT met");
    std::printf("target (<= 0.1 frames per reply with 64 callers): %s\n", shared ? "met" : "NOT met");

    trivial->Shutdown(std::chrono::system_clock::now() + 1s);
    runtime.shutdown();
    return 0;
}
