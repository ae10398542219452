// Flight-controller link throughput against the fake flight controller, on
// loopback only, bounded in count and time:
//   1. GET round trips per second through the daemon over TCP, next to a
//      bare blocking write-frame/read-frame client on the same fake;
//   2. the same over a pty paced at 115200 baud, against the wire limit;
//   3. frames sent per reply served with 1, 8 and 64 concurrent waiters of
//      one code.
// Prints each measurement and its ratio.

#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "msp/codec/decode.hpp"
#include "msp/daemon.hpp"
#include "support/fake_fc.hpp"
#include "utils/runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel_api_msp::MspCommandSender;
using qel_api_msp::MspDaemonHandle;
using qel_api_msp::TransportConfig;
using qel_api_utils::Result;
using qel_api_utils::runtime::Runtime;
using qel_test_support::FakeFc;

namespace {

constexpr std::uint16_t kCode = 108;
constexpr auto kTimeBudget = 3s;  // per measurement
constexpr int kRounds = 7;

const std::vector<std::uint8_t> kGet108 = {0x24, 0x4D, 0x3C, 0x00, 0x6C, 0x6C};

struct Outcome {
    int done = 0;
    int failed = 0;
    double seconds = 0;
    double rate() const { return seconds > 0 ? done / seconds : 0; }
};

// One waiter: up to `count` sequential GETs, stopping at the time budget.
asio::awaitable<Result<void>> get_loop(MspCommandSender tx, int count, Clock::time_point deadline, Outcome* out) {
    for (int i = 0; i < count && Clock::now() < deadline; ++i) {
        auto r = co_await tx.get(kCode);
        if (r.ok() && r->success) {
            ++out->done;
        } else {
            ++out->failed;
        }
    }
    co_return qel_api_utils::ok_result();
}

// `waiters` concurrent waiters of one code, `per_waiter` GETs each.
Outcome run_daemon(Runtime& rt, MspDaemonHandle& daemon, int waiters, int per_waiter) {
    std::vector<Outcome> outcomes(waiters);
    std::vector<std::future<Result<void>>> tasks;
    const auto start = Clock::now();
    const auto deadline = start + kTimeBudget;
    for (int w = 0; w < waiters; ++w) {
        tasks.push_back(rt.spawn(get_loop(daemon.get_command_sender(), per_waiter, deadline, &outcomes[w])));
    }
    for (auto& t : tasks) (void)t.get();
    Outcome total;
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& o : outcomes) {
        total.done += o.done;
        total.failed += o.failed;
    }
    return total;
}

// The baseline: a blocking client that writes a frame and reads until the
// frame is complete, nothing else.
int connect_bare(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

Outcome run_bare_tcp(int fd, int count) {
    Outcome out;
    const auto start = Clock::now();
    const auto deadline = start + kTimeBudget;
    std::vector<std::uint8_t> buf(2048);
    for (int i = 0; i < count && Clock::now() < deadline; ++i) {
        if (::send(fd, kGet108.data(), kGet108.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kGet108.size())) break;
        std::size_t got = 0;
        bool complete = false;
        while (!complete) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            complete = qel_api_msp::codec::complete_frame_end(std::span(buf.data(), got)).has_value();
        }
        complete ? ++out.done : ++out.failed;
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

Outcome median(std::vector<Outcome> rounds) {
    std::sort(rounds.begin(), rounds.end(), [](const Outcome& a, const Outcome& b) { return a.rate() < b.rate(); });
    return rounds[rounds.size() / 2];
}

void report(const char* what, const Outcome& o) {
    std::printf("  %-44s %7d ok %4d failed in %.3f s: %9.1f /s\n", what, o.done, o.failed, o.seconds, o.rate());
}

}  // namespace

int main() {
    std::printf("GET round trips over TCP loopback (code %u)\n", kCode);
    {
        // One fake each: a fake serves one connection at a time.
        FakeFc fc;
        FakeFc bare_fc;
        auto daemon = MspDaemonHandle::create(TransportConfig::tcp("127.0.0.1:" + std::to_string(fc.listen_tcp())));
        if (!daemon.ok()) {
            std::printf("daemon failed: %s\n", daemon.error().text.c_str());
            return 1;
        }
        // Interleaved rounds, so a burst of load on the machine hits both
        // sides alike; the medians are compared.
        auto runtime = Runtime::create(1);
        if (!runtime.ok()) return 1;
        auto bare_fd = connect_bare(bare_fc.listen_tcp());
        (void)run_daemon(**runtime, *daemon, 1, 500);  // warm-up
        std::vector<Outcome> daemon_rounds;
        std::vector<Outcome> bare_rounds;
        for (int round = 0; round < kRounds; ++round) {
            daemon_rounds.push_back(run_daemon(**runtime, *daemon, 1, 2000));
            bare_rounds.push_back(run_bare_tcp(bare_fd, 2000));
        }
        ::close(bare_fd);
        daemon->stop();
        (void)daemon->join();
        const Outcome through_daemon = median(daemon_rounds);
        const Outcome bare = median(bare_rounds);
        report("through the daemon (median round)", through_daemon);
        report("bare write/read-frame client (median round)", bare);
        std::printf("  ratio daemon/bare: %.2f (target >= 0.80)\n\n", through_daemon.rate() / bare.rate());
    }

    std::printf("GET round trips over a pty paced at 115200 baud\n");
    {
        FakeFc fc;
        auto daemon = MspDaemonHandle::create(TransportConfig::serial(fc.open_pty(true), 115200));
        if (!daemon.ok()) {
            std::printf("daemon failed: %s\n", daemon.error().text.c_str());
            return 1;
        }
        auto runtime = Runtime::create(1);
        if (!runtime.ok()) return 1;
        (void)run_daemon(**runtime, *daemon, 1, 50);  // warm-up
        // Rounds, as above, so that a burst of load elsewhere on the machine
        // spoils one round rather than the figure.
        std::vector<Outcome> rounds;
        for (int round = 0; round < kRounds; ++round) rounds.push_back(run_daemon(**runtime, *daemon, 1, 200));
        daemon->stop();
        (void)daemon->join();
        const Outcome paced = median(rounds);
        // Request 6 bytes + reply 12 bytes (6-byte attitude), 10 bits a byte.
        const double wire_limit = 1.0 / ((6 + 12) * 10.0 / 115200.0);
        report("through the daemon (median round)", paced);
        std::printf("  wire limit: %.1f /s; ratio: %.2f (target >= 0.90)\n\n", wire_limit, paced.rate() / wire_limit);
    }

    std::printf("Frames sent per reply served, concurrent waiters of one code\n");
    for (bool pty : {false, true}) {
        for (int waiters : {1, 8, 64}) {
            FakeFc fc;
            auto config = pty ? TransportConfig::serial(fc.open_pty(true), 115200)
                              : TransportConfig::tcp("127.0.0.1:" + std::to_string(fc.listen_tcp()));
            auto daemon = MspDaemonHandle::create(config);
            if (!daemon.ok()) return 1;
            auto runtime = Runtime::create(2);
            if (!runtime.ok()) return 1;
            const int replies_wanted = pty ? 640 : 4000;
            const Outcome o = run_daemon(**runtime, *daemon, waiters, replies_wanted / waiters);
            daemon->stop();
            (void)daemon->join();
            const double ratio = o.done ? static_cast<double>(fc.frame_count()) / o.done : 0;
            std::printf("  %s %2d waiters: %5d replies, %5zu frames, %.3f frames/reply%s\n", pty ? "pty" : "tcp",
                        waiters, o.done, fc.frame_count(), ratio, waiters == 64 ? " (target <= 0.10)" : "");
        }
    }
    return 0;
}
