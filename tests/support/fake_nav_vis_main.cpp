// qel_fake_nav_vis: the navigation and vision stand-ins as one program, so
// that the real gateway can start (it waits at the observer until "nav" and
// "vision" run), for the Python tests and the README demo.
//
//   qel_fake_nav_vis [--observer N] [--nav N] [--vision N]
//
// Defaults: the address table's ports (observer 50060, navigation 50052,
// vision 50053). Connects to the observer, waits there for "nav" and then
// "vision" (WaitForService: the observer lets them start once a drone has
// been selected), starts both servers, reports both ready (NotifyReady) and
// prints "nav <port>" and "vision <port>" on stdout. Runs until SIGINT or
// SIGTERM; a failure on the way is printed on stderr and ends it with
// status 1.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "fake_nav_vis.hpp"
#include "proto/status_text.hpp"
#include "rpc/observer_client.hpp"
#include "stop_signals.hpp"
#include "support/run_coroutine.hpp"
#include "utils/addrs.hpp"
#include "utils/result.hpp"
#include "utils/runtime/runtime.hpp"

namespace {

using qel_api_rpc::ObserverServiceClient;
using qel_api_utils::Result;

struct Ports {
    std::uint16_t observer = qel_api_utils::ADDRS[qel_api_utils::kObserverAddr].port;
    std::uint16_t nav = qel_api_utils::ADDRS[qel_api_utils::kNavAddr].port;
    std::uint16_t vision = qel_api_utils::ADDRS[qel_api_utils::kVisAddr].port;
};

boost::asio::awaitable<Result<ObserverServiceClient>> wait_at_observer(
    std::uint16_t port, std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops) {
    QEL_CO_TRY(observer, co_await ObserverServiceClient::connect({port}, stops));
    for (const char* name : {"nav", "vision"}) {
        auto allowed = co_await observer->wait_for_service(name);
        if (!allowed.ok()) co_return qel_api_proto::status_error(allowed.error());
    }
    co_return std::move(*observer);
}

boost::asio::awaitable<Result<void>> report_ready(ObserverServiceClient observer) {
    for (const char* name : {"nav", "vision"}) {
        auto notified = co_await observer.notify_ready(name);
        if (!notified.ok()) co_return qel_api_proto::status_error(notified.error());
    }
    co_return qel_api_utils::ok_result();
}

int fail(const std::string& text) {
    std::fprintf(stderr, "qel_fake_nav_vis: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Ports ports;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::uint16_t* port = arg == "--observer" ? &ports.observer
                              : arg == "--nav"    ? &ports.nav
                              : arg == "--vision" ? &ports.vision
                                                  : nullptr;
        const unsigned long value = port && i + 1 < argc ? std::strtoul(argv[++i], nullptr, 10) : 65536;
        if (!port || value > 65535) {
            std::fprintf(stderr, "usage: qel_fake_nav_vis [--observer N] [--nav N] [--vision N]\n");
            return 2;
        }
        *port = static_cast<std::uint16_t>(value);
    }

    const sigset_t signals = qel_test_support::block_stop_signals();

    auto runtime = qel_api_utils::runtime::Runtime::create(2);
    if (!runtime.ok()) return fail(runtime.error().text);
    // A signal stops the run: a wait at the observer in flight is cancelled.
    // When the program ends on its own, it sends this thread the signal.
    auto stops = (*runtime)->stops();
    std::thread waiter([&signals, stops] {
        int sig = 0;
        sigwait(&signals, &sig);
        stops->stop();
    });
    const auto finish = [&](int status) {
        if (!stops->stopped()) pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        return status;
    };

    try {
        // Both calls end on a stop (SIGINT/SIGTERM), so waiting without a bound is safe here.
        auto observer = qel_test_support::start(**runtime, wait_at_observer(ports.observer, stops)).get();
        if (stops->stopped()) return finish(0);
        if (!observer.ok()) return finish(fail(observer.error().text));
        auto nav = qel_test_support::FakeStandIn::navigation(ports.nav);
        auto vision = qel_test_support::FakeStandIn::vision(ports.vision);
        auto ready = qel_test_support::start(**runtime, report_ready(std::move(*observer))).get();
        if (stops->stopped()) return finish(0);
        if (!ready.ok()) return finish(fail(ready.error().text));
        std::printf("nav %u\nvision %u\n", nav->port(), vision->port());
        std::fflush(stdout);
        waiter.join();
    } catch (const std::exception& e) {
        return finish(fail(e.what()));
    }
    return 0;
}
