// The generic unary client against a fake observer that misbehaves on
// request, against a port that never answers, and against the vision
// stand-in's large replies.

#include <utility>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpp/rpc/rpc_test_support.hpp"
#include "rpc/client.hpp"
#include "rpc/observer_client.hpp"
#include "support/fake_nav_vis.hpp"
#include "support/grpc_calls.hpp"
#include "support/ports.hpp"
#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"

using qel_api_rpc::Channel;
using qel_api_rpc::ObserverServiceClient;
using qel_api_utils::ErrorCode;
using qel_api_utils::runtime::StopRegistry;
using qel_rpc_test::FakeServer;
using qel_rpc_test::runtime;
using qel_test_support::get_within;
using qel_test_support::run;
using qel_test_support::start;

namespace {

// A [::1] port that takes connections into its backlog and never answers
// them: a service that has not come up yet, as a channel sees it (still
// connecting). Closing it resets the waiting connections; accept() hands
// one over to whoever will serve it.
class SilentPort {
public:
    SilentPort() {
        auto bound = qel_test_support::detail::bind_free_port(qel_test_support::Loopback::V6);
        EXPECT_EQ(::listen(bound.fd.get(), 4), 0);
        fd_ = std::move(bound.fd);
        port_ = bound.port;
    }
    std::uint16_t port() const { return port_; }
    int accept() { return ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC); }
    void close() { fd_.reset(); }

private:
    qel_api_utils::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// Carries the bytes of a connection taken from a SilentPort to a server on
// another port and back, so a service that comes up late serves the very
// connection the channel has been waiting on. (A gRPC server made to adopt
// the connection itself does not poll it reliably: the calls stall.) Stops
// and joins its thread when destroyed.
class Relay {
public:
    Relay(int accepted, std::uint16_t to_port) : client_(accepted) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(to_port);
        server_.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(server_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        const std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

private:
    void run() {
        char buf[65536];
        for (;;) {
            pollfd p[3] = {{client_.get(), POLLIN, 0}, {server_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) return;
            if (p[2].revents != 0) return;
            for (int side = 0; side < 2; ++side) {
                if (p[side].revents == 0) continue;
                const int from = side == 0 ? client_.get() : server_.get();
                const int to = side == 0 ? server_.get() : client_.get();
                const ssize_t n = ::read(from, buf, sizeof buf);
                if (n <= 0) return;
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0) return;
                    done += w;
                }
            }
        }
    }

    qel_api_utils::UniqueFd client_;
    qel_api_utils::UniqueFd server_;
    qel_api_utils::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
    std::thread thread_;
};

// The threads of this process now, as the kernel counts them.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    ADD_FAILURE() << "no Threads: line in /proc/self/status";
    return 0;
}

}  // namespace

TEST(GrpcClient, UnreachableServiceIsATransportErrorOrNotReady) {
    auto rt = runtime();
    const std::uint16_t port = qel_test_support::free_port();

    auto connected = run(*rt, Channel::connect({port}, rt->stops()));
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().text, "transport error");

    // A lazy channel fails each call, the second after a fresh attempt too.
    ObserverServiceClient client(Channel::lazy({port}), rt->stops());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto got = run(*rt, client.notify_ready("msp"));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().code, ErrorCode::Unknown);
        EXPECT_EQ(got.error().text, "Service was not ready: transport error");
    }

    // Once the service is there, the same channel reaches it.
    FakeServer late(port);
    ASSERT_EQ(late.port, port);
    auto got = run(*rt, client.wait_for_service("ready"));
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_TRUE(got->ready());
}

// A service whose side of the handshakes comes late (a loaded machine):
// the connection waits for it instead of failing after a fixed time.
TEST(GrpcClient, ConnectWaitsForAServiceSlowToAnswer) {
    auto rt = runtime();
    FakeServer fake;
    SilentPort silent;
    auto connected = start(*rt, Channel::connect({silent.port()}, rt->stops()));
    // Its connection waits in the backlog, unanswered, for a second.
    EXPECT_EQ(connected.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
    const int connection = silent.accept();
    ASSERT_GE(connection, 0);
    Relay relay(connection, fake.port);
    auto channel = get_within(connected);
    ASSERT_TRUE(channel.ok()) << channel.error().text;
}

TEST(GrpcClient, StopCancelsAPendingCall) {
    auto rt = runtime();
    FakeServer fake;
    ObserverServiceClient client(Channel::lazy({fake.port}), rt->stops());
    auto pending = qel_test_support::start(*rt, client.wait_for_service("hang"));
    get_within(fake.received->hang_started.get_future());

    rt->stops()->stop();

    auto got = get_within(pending);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, ErrorCode::Cancelled);
}

// A reply message may be 4 MiB long. Past that, the call ends OutOfRange
// with the length found, also beyond the cap gRPC itself enforces.
TEST(GrpcClient, RepliesOverFourMebibytesAreOutOfRange) {
    auto rt = runtime();
    auto vision = qel_test_support::FakeStandIn::vision();
    const std::string path = "/qel.vis.VisionManager/GetImage";
    const struct {
        std::size_t size;
        bool taken;
    } rows[] = {{4194304, true}, {4194305, false}, {17 * 1024 * 1024, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        vision->set_reply(path, qel_test_support::image_of_encoded_size(row.size));
        auto got = run(*rt, qel_api_rpc::unary_call_bytes(Channel::lazy(vision->addr()), path, ""));
        if (row.taken) {
            ASSERT_TRUE(got.ok()) << got.error().text;
            EXPECT_EQ(got->size(), row.size);
            continue;
        }
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().code, ErrorCode::OutOfRange);
        EXPECT_EQ(got.error().text, "Error, decoded message length too large: found " + std::to_string(row.size) +
                                        " bytes, the limit is: 4194304 bytes");
    }
}

// Calls waiting for one channel to become ready share one watch of it: 500
// of them at once add no thread per call, and all end together, the way the
// channel goes (refused, served, or the run stopped meanwhile).
TEST(GrpcClient, CallsWaitingForAChannelShareOneWatch) {
    constexpr int kCalls = 500;
    // gRPC may start a few threads of its own for the new connection.
    constexpr int kFewThreads = 8;
    const std::string path = "/qel.observer.ObserverService/WaitForService";
    const std::string request = std::string("\x0A\x05") + "ready";
    enum class Then { Refused, ServedLate, Stopped };
    const struct {
        const char* name;
        Then then;
        ErrorCode code;  // Ok: the call is answered
        std::string text;
    } rows[] = {
        {"refused", Then::Refused, ErrorCode::Unknown, "Service was not ready: transport error"},
        {"served late", Then::ServedLate, ErrorCode::Ok, ""},
        {"stopped", Then::Stopped, ErrorCode::Cancelled, "stopped"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One io thread: once a marker posted after the calls has run, every
        // call has reached its wait.
        auto rt = runtime(1);
        FakeServer fake;
        SilentPort silent;
        // A call that has waited and failed before: gRPC's own threads and
        // the readiness watch's are all there from here on.
        ASSERT_FALSE(run(*rt, qel_api_rpc::unary_call_bytes(
                                  Channel::lazy({qel_test_support::free_port()}), path, request, rt->stops()))
                         .ok());
        const int threads_before = thread_count();

        std::optional<Relay> relay;  // after `fake` and before `channel`: ends before the one, after the other
        Channel channel = Channel::lazy({silent.port()});
        std::vector<std::future<qel_api_utils::Result<std::string>>> calls;
        for (int i = 0; i < kCalls; ++i) {
            calls.push_back(start(*rt, qel_api_rpc::unary_call_bytes(channel, path, request, rt->stops())));
        }
        qel_test_support::wait_for_posted(*rt);
        EXPECT_LE(thread_count(), threads_before + kFewThreads);

        switch (row.then) {
            case Then::Refused:
                silent.close();
                break;
            case Then::ServedLate: {
                const int connection = silent.accept();
                ASSERT_GE(connection, 0);
                relay.emplace(connection, fake.port);
                break;
            }
            case Then::Stopped:
                rt->stops()->stop();
                break;
        }
        int answered = 0;
        for (auto& call : calls) {
            auto got = get_within(call);
            if (row.code == ErrorCode::Ok) {
                ASSERT_TRUE(got.ok()) << got.error().text;
                EXPECT_EQ(*got, std::string("\x08\x01"));
                ++answered;
                continue;
            }
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().code, row.code);
            EXPECT_EQ(got.error().text, row.text);
        }
        EXPECT_EQ(fake.received->calls.size(), static_cast<std::size_t>(answered));
    }
}
