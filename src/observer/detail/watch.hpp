#pragma once
// One service's change notification: its current state and the waits that
// have not passed yet. A wait (WaitOp) runs on a strand of its caller's
// executor, where its timer and its completion meet; a publication only posts
// to that strand, so a publisher never runs a wait's code.
//
// Lock order: the registry lock before a watch's lock. Nothing is posted or
// completed while a watch's lock is held.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "observer/state.hpp"
#include "observer/types.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_observer::state::detail {

class WaitOp;

class Watch {
public:
    explicit Watch(ServiceState initial) : value_(initial) {}

    // Sets the value (also when unchanged) and moves every wait that now
    // passes into `woken`, for the caller to wake after its locks are
    // released. False when the watch is closed: the value is not taken.
    bool publish(ServiceState state, std::vector<std::shared_ptr<WaitOp>>& woken);

    // Adds a wait; the outcome when it is decided at once (the current value
    // passes, or the watch is closed), and then the wait is not kept.
    std::optional<WaitOutcome> subscribe(const std::shared_ptr<WaitOp>& op);
    void unsubscribe(const WaitOp* op);
    std::size_t pending() const;

    // Closes the watch and hands back every pending wait.
    std::vector<std::shared_ptr<WaitOp>> close();

    static bool passes(ServiceState state) {
        return state == ServiceState::CanStart || state == ServiceState::Running;
    }

private:
    mutable std::mutex mutex_;
    ServiceState value_;
    bool closed_ = false;
    // Weak: a wait is owned by its pending timer and posted completions, so
    // when the io_context is destroyed the wait (and the coroutine frame its
    // handler holds) goes with it instead of being kept alive from here.
    std::vector<std::pair<const WaitOp*, std::weak_ptr<WaitOp>>> waiters_;
};

// A pending wait. The first of pass, time-out, close and cancel wins; all are
// decided on the strand, so `done_` needs no lock.
class WaitOp : public std::enable_shared_from_this<WaitOp> {
public:
    WaitOp(const boost::asio::any_io_executor& ex, std::shared_ptr<Watch> watch,
           std::chrono::steady_clock::duration limit,
           std::shared_ptr<qel_api_utils::runtime::StopRegistry> cancel);
    virtual ~WaitOp() = default;

    void start();
    // From any thread.
    void wake(WaitOutcome outcome);

protected:
    // Posts the outcome to the awaiting coroutine's executor; called once.
    virtual void deliver(WaitOutcome outcome) = 0;

private:
    void begin();
    void finish(WaitOutcome outcome);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<Watch> watch_;
    std::shared_ptr<qel_api_utils::runtime::StopRegistry> cancel_;
    qel_api_utils::runtime::StopRegistration cancel_registration_;
    bool done_ = false;
};

template <class Handler>
class WaitOpFor final : public WaitOp {
public:
    WaitOpFor(const boost::asio::any_io_executor& ex, std::shared_ptr<Watch> watch,
              std::chrono::steady_clock::duration limit,
              std::shared_ptr<qel_api_utils::runtime::StopRegistry> cancel, Handler handler)
        : WaitOp(ex, std::move(watch), limit, std::move(cancel)), handler_(std::move(handler)) {}

private:
    void deliver(WaitOutcome outcome) override {
        auto ex = boost::asio::get_associated_executor(handler_);
        boost::asio::post(ex, [h = std::move(handler_), outcome]() mutable { h(outcome); });
    }

    Handler handler_;
};

}  // namespace qel_api_observer::state::detail
