// GetAttitude through the whole MSP service (gRPC dispatch, MspServiceImpl,
// daemon, TCP link) against the instant fake flight controller, side by side
// with a trivial gRPC server on the same libgrpc++ that answers a constant
// Attitude. Both are driven by the same blocking callers, 1, 8 and 64 at a
// time; each level is bounded in calls and time. Loopback only.
//
// Prints calls per second and p99 latency of both, their ratio (target:
// the service reaches 0.7 of the trivial server's rate), and the number of
// flight-controller frames per served reply (concurrent reads of one code
// share an exchange).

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
#include <string>
#include <thread>
#include <vector>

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
constexpr std::size_t kMaxCalls = 40000;        // per level
constexpr auto kMaxTime = 1500ms;               // per level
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

// `callers` threads, each making blocking unary calls back to back.
Level drive(std::uint16_t port, unsigned callers) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("ipv6:[::1]:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                             args);
    grpc::GenericStub stub(channel);
    const grpc::ByteBuffer request = to_buffer("");

    std::atomic<std::size_t> issued{0};
    std::atomic<std::size_t> failures{0};
    std::vector<std::vector<double>> latencies(callers);
    const auto deadline = Clock::now() + kMaxTime;
    auto one_call = [&](std::vector<double>& out) {
        grpc::ClientContext context;
        grpc::ByteBuffer reply;
        std::promise<grpc::Status> done;
        const auto t0 = Clock::now();
        stub.UnaryCall(&context, kPath, grpc::StubOptions(), &request, &reply,
                       [&done](grpc::Status s) { done.set_value(std::move(s)); });
        const bool ok = done.get_future().get().ok();
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) ++failures;
    };

    // Warm-up: the connection and the first exchange are not measured.
    std::vector<double> ignored;
    for (int i = 0; i < 50; ++i) one_call(ignored);

    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            while (issued.fetch_add(1) < kMaxCalls && Clock::now() < deadline) one_call(latencies[c]);
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Level level;
    level.calls = all.size();
    level.failures = failures.load();
    level.rate = static_cast<double>(all.size()) / seconds;
    level.p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return level;
}

}  // namespace

int main() {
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

    std::printf("GetAttitude, calls/s and p99 latency (%zu calls or %lld ms per level)\n", kMaxCalls,
                static_cast<long long>(kMaxTime.count()));
    std::printf("%8s %14s %12s %14s %12s %7s %16s\n", "callers", "service/s", "p99 us", "trivial/s", "p99 us", "ratio",
                "frames/reply");
    bool met = true;
    for (unsigned callers : kCallers) {
        const auto frames_before = fc.frame_count();
        const Level svc = drive((*service)->port(), callers);
        const auto frames = fc.frame_count() - frames_before;
        const Level base = drive(static_cast<std::uint16_t>(trivial_port), callers);
        const double ratio = base.rate > 0 ? svc.rate / base.rate : 0;
        // Warm-up calls are served too; count them with the measured ones.
        const double per_reply = static_cast<double>(frames) / static_cast<double>(svc.calls + 50);
        std::printf("%8u %14.0f %12.0f %14.0f %12.0f %7.2f %16.3f\n", callers, svc.rate, svc.p99_us, base.rate,
                    base.p99_us, ratio, per_reply);
        if (svc.failures || base.failures) {
            std::printf("         failures: service %zu, trivial %zu\n", svc.failures, base.failures);
        }
        met = met && ratio >= 0.7;
    }
    std::printf("target (service >= 0.7 x trivial at every level): %s\n", met ? "met" : "NOT met");

    trivial->Shutdown(std::chrono::system_clock::now() + 1s);
    runtime.shutdown();
    return 0;
}
