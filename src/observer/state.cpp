#include "observer/state.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "observer/detail/watch.hpp"
#include "utils/log/log.hpp"

namespace qel_api_observer::state {

namespace asio = boost::asio;
using qel_api_utils::Error;
using qel_api_utils::Result;

// The waits a transition has passed, woken only once the registry lock is
// released: a woken wait goes on to take the registry lock itself.
struct Observer::Publications {
    std::vector<std::shared_ptr<detail::WaitOp>> woken;

    void wake_all() {
        for (auto& op : woken) op->wake(WaitOutcome::Startable);
        woken.clear();
    }
};

Observer::Observer(PublishHook hook) : hook_(std::move(hook)) {
    for (auto& watch : watches_) watch = std::make_shared<detail::Watch>(ServiceState::Waiting);
    Publications out;
    {
        std::lock_guard lock(mutex_);
        recalculate_states(out);
    }
    out.wake_all();
}

Observer::~Observer() { close(); }

void Observer::set_and_publish(ServiceID id, ServiceState state, Publications& out) {
    states_.states[index_of(id)] = state;
    // A closed watch means the observer is stopping: nobody is left to tell,
    // and the state change itself stands.
    if (!watches_[index_of(id)]->publish(state, out.woken)) QEL_ERROR("qel_api_observer::state", "channel closed");
    if (hook_) hook_(id, state);
}

void Observer::recalculate_states(Publications& out) {
    // One pass in ServiceID order is enough: a promotion only yields CanStart,
    // which no condition of a later row accepts.
    const auto running = [this](ServiceID id) { return states_.states[index_of(id)] == ServiceState::Running; };
    for (const ServiceInfo& info : SERVICES) {
        if (states_.states[index_of(info.id)] != ServiceState::Waiting) continue;
        if (info.needs_drone && !states_.drone_selected) continue;
        bool ready = true;
        for (ServiceID dep : info.dependencies) ready = ready && running(dep);
        if (ready) set_and_publish(info.id, ServiceState::CanStart, out);
    }
}

void Observer::cascade_failure(ServiceID failed, Publications& out) {
    // Depth first: a dependent is failed and descended into before the next
    // one; a service already Failed is neither published again nor entered.
    for (ServiceID dependent : DEPENDENTS[index_of(failed)]) {
        if (states_.states[index_of(dependent)] == ServiceState::Failed) continue;
        set_and_publish(dependent, ServiceState::Failed, out);
        cascade_failure(dependent, out);
    }
}

void Observer::mark_starting(ServiceID id) {
    Publications out;
    {
        std::lock_guard lock(mutex_);
        if (states_.states[index_of(id)] == ServiceState::CanStart) set_and_publish(id, ServiceState::Starting, out);
    }
    out.wake_all();
}

Result<void> Observer::mark_running(ServiceID id) {
    Publications out;
    {
        std::lock_guard lock(mutex_);
        if (states_.states[index_of(id)] != ServiceState::Starting) {
            return Error::failed_precondition(kNotStartingText);
        }
        set_and_publish(id, ServiceState::Running, out);
        recalculate_states(out);
    }
    out.wake_all();
    return qel_api_utils::ok_result();
}

void Observer::mark_failed(ServiceID id) {
    Publications out;
    {
        std::lock_guard lock(mutex_);
        set_and_publish(id, ServiceState::Failed, out);
        if (SERVICES[index_of(id)].critical) {
            for (const ServiceInfo& info : SERVICES) {
                if (states_.states[index_of(info.id)] != ServiceState::Failed) {
                    set_and_publish(info.id, ServiceState::Failed, out);
                }
            }
        } else {
            cascade_failure(id, out);
        }
    }
    // Failed never passes a wait; kept for symmetry with the other transitions.
    out.wake_all();
}

void Observer::mark_drone_selected() {
    Publications out;
    {
        std::lock_guard lock(mutex_);
        states_.drone_selected = true;
        recalculate_states(out);
    }
    out.wake_all();
}

ServiceStates Observer::snapshot() const {
    std::lock_guard lock(mutex_);
    return states_;
}

asio::awaitable<WaitOutcome> Observer::wait_startable(ServiceID id, std::chrono::steady_clock::duration limit,
                                                      std::shared_ptr<qel_api_utils::runtime::StopRegistry> cancel) {
    // Only the watch is kept across the suspension, never `this`.
    std::shared_ptr<detail::Watch> watch = watches_[index_of(id)];
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitOutcome)>(
        [](auto handler, asio::any_io_executor ex, std::shared_ptr<detail::Watch> watch,
           std::chrono::steady_clock::duration limit, std::shared_ptr<qel_api_utils::runtime::StopRegistry> cancel) {
            using Op = detail::WaitOpFor<std::decay_t<decltype(handler)>>;
            auto op = std::make_shared<Op>(ex, std::move(watch), limit, std::move(cancel), std::move(handler));
            op->start();
        },
        asio::use_awaitable, ex, std::move(watch), limit, std::move(cancel));
}

std::size_t Observer::pending_waits(ServiceID id) const { return watches_[index_of(id)]->pending(); }

void Observer::close() {
    std::vector<std::shared_ptr<detail::WaitOp>> pending;
    for (auto& watch : watches_) {
        auto ops = watch->close();
        pending.insert(pending.end(), ops.begin(), ops.end());
    }
    for (auto& op : pending) op->wake(WaitOutcome::Closed);
}

}  // namespace qel_api_observer::state
