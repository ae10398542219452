// GET /qel-api/gateway/vis/image for the largest image the gateway passes
// (4,194,304 bytes as encoded; its JSON document is about 3.6 times that),
// over HTTP/1.1 and cleartext HTTP/2 with h2load, next to the direct gRPC
// call GetImage on the same vision stand-in through the project's client,
// 1 and 8 requests in flight. Loopback only, bounded in count.
//
// The gateway runs in a child process (this program with --gateway
// VISION_PORT), a fresh one per protocol, level and allocator setting, so
// that its memory is its own: its resident size once idle after one small
// request, and its peak (VmHWM, reset before the load) while the images are
// served. Prints per protocol and level:
//   - requests per second through the gateway, of the direct call, and their
//     ratio, with the mean time of one request and of one direct call;
//   - the peak resident memory above idle per request in flight, as a ratio
//     to the image size, twice: with glibc's allocator as it comes, where
//     blocks freed by one request stay in the process for the next ones
//     (its mmap threshold rises to the largest block freed, and each thread
//     has its own arena), and with a fixed mmap threshold
//     (glibc.malloc.mmap_threshold=131072), where every large block goes
//     back to the system when freed, so the peak is what one request holds
//     at once: the buffers and copies of its reply.

#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "usage.hpp"
#include "gateway/http/server.hpp"
#include "gateway/routers/create.hpp"
#include "proto/json.hpp"
#include "qel/vis.pb.h"
#include "rpc/client.hpp"
#include "support/fake_nav_vis.hpp"
#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using qel_api_rpc::Channel;
using qel_api_utils::runtime::Runtime;

constexpr std::size_t kImageSize = 4'194'304;
constexpr const char* kImagePath = "/qel-api/gateway/vis/image";
constexpr const char* kGetImage = "/qel.vis.VisionManager/GetImage";
// One request alone shows what one request holds at its peak; then 16
// requests per caller, 1 and 8 in flight.
struct Level {
    unsigned callers;
    std::size_t requests;
};
constexpr Level kLevels[] = {{1, 1}, {1, 16}, {8, 128}};

// ---- the gateway child ----

// Serves the gateway's application on a free port of [::1] with its vision
// channel on `vision_port`; prints the port, then serves until its standard
// input closes.
int serve_gateway(std::uint16_t vision_port) {
    auto rt = Runtime::create();
    if (!rt.ok()) return 1;
    using qel_api_gateway::routers::kGatewayChannel;
    // The MSP and navigation routes are not asked for.
    qel_api_gateway::routers::ServiceChannels channels{Channel::lazy({1}, kGatewayChannel),
                                                       Channel::lazy({1}, kGatewayChannel),
                                                       Channel::lazy({vision_port}, kGatewayChannel)};
    auto app = qel_api_gateway::routers::make_gateway_app(std::move(channels), (*rt)->stops());
    auto acceptor = qel_api_gateway::http::listen((*rt)->executor(), {asio::ip::address_v6::loopback(), 0});
    if (!acceptor.ok()) return 1;
    std::printf("%u\n", static_cast<unsigned>(acceptor->local_endpoint().port()));
    std::fflush(stdout);
    auto served = qel_test_support::start(**rt, qel_api_gateway::http::serve(std::move(*acceptor), std::move(app)));
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}

// The child as the parent holds it: ends when the parent closes its input.
class GatewayProcess {
public:
    // `env`: NAME=VALUE entries added to this process's environment.
    GatewayProcess(const std::string& exe, std::uint16_t vision_port, const std::vector<std::string>& env) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string port = std::to_string(vision_port);
        std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--gateway"), port.data(), nullptr};
        std::vector<std::string> entries(env);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        if (spawned != 0) throw std::runtime_error("spawn");
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        if (line.empty()) throw std::runtime_error("the gateway did not start");
        port_ = static_cast<std::uint16_t>(std::stoul(line));
    }

    ~GatewayProcess() {
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    std::uint16_t port() const { return port_; }

    // A field of /proc/PID/status in kB ("VmRSS", "VmHWM").
    long status_kb(const std::string& field) const {
        std::ifstream in(fmt::format("/proc/{}/status", pid_));
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
        }
        return -1;
    }

    // Resets VmHWM to the present resident size.
    void reset_peak() const { std::ofstream(fmt::format("/proc/{}/clear_refs", pid_)) << "5"; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::uint16_t port_ = 0;
};

// ---- loads ----

struct Load {
    std::size_t done = 0;
    std::size_t failed = 0;
    double rate = 0;     // requests per second
    double mean_ms = 0;  // time of one request
};

double to_ms(double value, const std::string& unit) {
    if (unit == "us") return value / 1000;
    if (unit == "s") return value * 1000;
    return value;
}

// h2load's figures: "finished in 1.2s, 40.5 req/s, ...", "requests: ... N
// succeeded, M failed, ...", "time for request: min max mean ...".
Load h2load(bool http1, std::uint16_t port, const char* path, unsigned clients, std::size_t requests) {
    // h2load names an IPv6 host without its brackets ("::1:port"), which the
    // gateway refuses as a foreign host: the authority is given as it should read.
    const std::string command =
        fmt::format("h2load {} -H ':authority: [::1]:{}' -n {} -c {} -m 1 'http://[::1]:{}{}' 2>&1",
                    http1 ? "--h1" : "", port, requests, clients, port, path);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("h2load");
    std::string output;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    ::pclose(pipe);
    Load load;
    std::sscanf(output.c_str() + output.find("finished in"), "finished in %*[^,], %lf req/s", &load.rate);
    std::sscanf(output.c_str() + output.find("requests:"), "requests: %*u total, %*u started, %*u done, %zu succeeded, %zu failed",
                &load.done, &load.failed);
    const auto at = output.find("time for request:");
    if (at != std::string::npos) {
        double min = 0;
        double max = 0;
        double mean = 0;
        char min_unit[4] = {};
        char max_unit[4] = {};
        char mean_unit[4] = {};
        std::sscanf(output.c_str() + at, "time for request: %lf%3[a-z] %lf%3[a-z] %lf%3[a-z]", &min, min_unit, &max,
                    max_unit, &mean, mean_unit);
        load.mean_ms = to_ms(mean, mean_unit);
    }
    if (load.done == 0) std::fprintf(stderr, "%s\n", output.c_str());
    return load;
}

struct Tally {
    std::atomic<std::size_t> issued{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<long long> busy_us{0};
};

boost::asio::awaitable<int> call_loop(Channel channel, std::shared_ptr<Tally> tally, std::size_t requests) {
    while (tally->issued.fetch_add(1) < requests) {
        const auto t0 = Clock::now();
        auto reply = co_await qel_api_rpc::unary_call<qel::vis::ImageData>(channel, kGetImage,
                                                                                  qel::vis::GetVisDataRequest());
        tally->busy_us += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        if (!reply.ok() || reply->data().size() + 5 != kImageSize) ++tally->failed;
    }
    co_return 0;
}

// `callers` callers at once on one channel, as the gateway's handlers are.
Load direct(Runtime& rt, std::uint16_t vision_port, unsigned callers, std::size_t requests) {
    const Channel channel = Channel::lazy({vision_port}, qel_api_gateway::routers::kGatewayChannel);
    auto warm = std::make_shared<Tally>();
    qel_test_support::start(rt, call_loop(channel, warm, 1)).get();
    auto tally = std::make_shared<Tally>();
    const auto start = Clock::now();
    std::vector<std::future<int>> loops;
    for (unsigned c = 0; c < callers; ++c) loops.push_back(qel_test_support::start(rt, call_loop(channel, tally, requests)));
    for (auto& loop : loops) loop.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Load load;
    load.failed = tally->failed;
    load.done = requests - load.failed;
    load.rate = static_cast<double>(requests) / seconds;
    load.mean_ms = static_cast<double>(tally->busy_us.load()) / 1000.0 / static_cast<double>(requests);
    return load;
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: qel_vis_image_bench\n"
    "  Takes no arguments (--gateway VISION_PORT is the gateway child it starts\n"
    "  itself). Run it in a network namespace of its own:\n"
    "  unshare -n sh -c 'ip link set lo up && build/bench/qel_vis_image_bench'\n";

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--gateway") {
        const auto vision_port = qel_bench::port(argv[2]);
        if (!vision_port) return qel_bench::usage(kUsage, argc, argv);
        return serve_gateway(*vision_port);
    }
    if (argc > 1) return qel_bench::usage(kUsage, argc, argv);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe");

    const auto image = qel_test_support::image_of_encoded_size(kImageSize);
    const std::size_t document = qel_api_proto::json::write(image).size();
    auto vision = qel_test_support::FakeStandIn::vision();
    vision->set_reply(kGetImage, image);
    auto rt = Runtime::create(4);
    if (!rt.ok()) return 1;

    std::printf("GET %s: image of %zu bytes encoded, JSON document of %zu bytes (%.2f x); load average %s\n",
                kImagePath, kImageSize, document, static_cast<double>(document) / kImageSize, loadavg().c_str());
    std::printf("%-9s %6s %8s %10s %10s %7s %8s %8s %9s %12s %12s\n", "protocol", "flight", "requests",
                "gateway/s", "direct/s", "ratio", "ms/req", "ms/call", "idle MB", "peak/flight", "fixed mmap");
    for (const bool http1 : {true, false}) {
        for (const auto [callers, requests] : kLevels) {
            // Peak resident memory above idle per request in flight, as a
            // ratio to the image size; the load's figures.
            struct Measured {
                double per_flight = 0;
                long idle_kb = 0;
                Load load;
            };
            const auto measure = [&](const std::vector<std::string>& env) {
                GatewayProcess gateway(exe, vision->port(), env);
                // Opens the vision channel; the idle size is taken after it.
                h2load(http1, gateway.port(), "/qel-api/gateway/vis/blobs", 1, 1);
                Measured m;
                m.idle_kb = gateway.status_kb("VmRSS");
                gateway.reset_peak();
                m.load = h2load(http1, gateway.port(), kImagePath, callers, requests);
                const double peak = static_cast<double>(gateway.status_kb("VmHWM") - m.idle_kb) * 1024.0;
                m.per_flight = peak / callers / static_cast<double>(kImageSize);
                return m;
            };
            const Measured as_comes = measure({});
            const Measured fixed = measure({"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"});
            const Load baseline = direct(**rt, vision->port(), callers, requests);

            const Load& through = as_comes.load;
            std::printf("%-9s %6u %8zu %10.1f %10.1f %7.3f %8.1f %8.1f %9.1f %11.2fx %11.2fx\n",
                        http1 ? "HTTP/1.1" : "HTTP/2", callers, requests, through.rate, baseline.rate,
                        baseline.rate > 0 ? through.rate / baseline.rate : 0, through.mean_ms, baseline.mean_ms,
                        as_comes.idle_kb / 1024.0, as_comes.per_flight, fixed.per_flight);
            for (const Load* load : {&as_comes.load, &fixed.load}) {
                if (load->failed || load->done != requests) {
                    std::printf("          gateway failures: %zu of %zu\n", requests - load->done, requests);
                }
            }
            if (baseline.failed) std::printf("          direct failures: %zu of %zu\n", baseline.failed, requests);
        }
    }
    std::printf("load average at the end %s\n", loadavg().c_str());
    return 0;
}
