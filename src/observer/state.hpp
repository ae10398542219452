#pragma once
// The readiness registry: the state of every observed service, the drone
// selection, and one watch per service through which waits learn of changes.
//
// Shared (shared_ptr) by the observer's main task and every call its server
// runs; the transitions are called from any io thread and serialise on one
// registry lock, which they never hold across a suspension. A wait holds only
// its service's watch, not the Observer, and completes on the executor of the
// coroutine that awaits it.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "observer/types.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_observer::state {

namespace detail {
class Watch;
}

struct ServiceStates {
    bool drone_selected = false;
    std::array<ServiceState, kServiceCount> states{};  // all Waiting

    friend bool operator==(const ServiceStates&, const ServiceStates&) = default;
};

enum class WaitOutcome {
    Startable,  // the service was CanStart or Running
    TimedOut,   // the limit ran out first
    Closed,     // the registry was closed (the observer is stopping)
    Cancelled,  // the caller's stop registry fired
};

class Observer {
public:
    // Sees every publication, in order, under the registry lock. Tests use it
    // to check publication orders; it must not call back into the Observer.
    using PublishHook = std::function<void(ServiceID, ServiceState)>;

    // Builds the registry and runs the first promotion: Config is CanStart.
    explicit Observer(PublishHook hook = {});
    ~Observer();
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // CanStart becomes Starting; any other state stays.
    void mark_starting(ServiceID id);
    // Starting becomes Running, then waiting services are promoted. In any
    // other state nothing changes and the result is FailedPrecondition.
    qel_api_utils::Result<void> mark_running(ServiceID id);
    // The service becomes Failed (published again when it already was); a
    // critical one fails every service, any other its dependents.
    void mark_failed(ServiceID id);
    // Records the drone selection and promotes what it makes due.
    void mark_drone_selected();

    ServiceStates snapshot() const;

    // Waits, at most `limit`, until the service is CanStart or Running; the
    // current state is tested first. Does not change any state. A stop of
    // `cancel` (the caller gave up) ends the wait with Cancelled.
    boost::asio::awaitable<WaitOutcome> wait_startable(
        ServiceID id, std::chrono::steady_clock::duration limit,
        std::shared_ptr<qel_api_utils::runtime::StopRegistry> cancel = nullptr);

    // Waits registered on the service's watch and not yet decided; lets a
    // test act only once a wait is really pending.
    std::size_t pending_waits(ServiceID id) const;

    // Ends every pending wait and every later one with Closed; a publication
    // after it fails, and is logged as the closed channel it is, while the
    // state change stands. The destructor calls it; idempotent.
    void close();

private:
    struct Publications;

    void recalculate_states(Publications& out);
    void cascade_failure(ServiceID failed, Publications& out);
    void set_and_publish(ServiceID id, ServiceState state, Publications& out);

    std::array<std::shared_ptr<detail::Watch>, kServiceCount> watches_;
    PublishHook hook_;

    mutable std::mutex mutex_;  // the registry lock
    ServiceStates states_;
};

inline constexpr const char* kNotStartingText = "не удалось перевести сервис в статус запущенного";

}  // namespace qel_api_observer::state
