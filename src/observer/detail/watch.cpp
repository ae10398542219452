/*
 * Holds one service's latest state and the waits still blocked on it, and drives each wait to a
 * single outcome. Watch guards its value, closed flag and waiter list with its mutex; publish and
 * close only collect waits and return them for the caller to wake once its locks are gone. A
 * WaitOp's begin, wakes and timer all run on its strand and end in finish, where the first outcome
 * wins.
 */
#include "observer/detail/watch.hpp"

#include <algorithm>

namespace qel_api_observer::state::detail {

namespace asio = boost::asio;

bool Watch::publish(ServiceState state, std::vector<std::shared_ptr<WaitOp>>& woken) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    value_ = state;
    // A value that does not pass, such as Starting, leaves every waiter registered.
    if (!passes(state)) return true;
    for (auto& [raw, weak] : waiters_) {
        if (auto op = weak.lock()) woken.push_back(std::move(op));
    }
    waiters_.clear();
    return true;
}

std::optional<WaitOutcome> Watch::subscribe(const std::shared_ptr<WaitOp>& op) {
    std::lock_guard lock(mutex_);
    if (closed_) return WaitOutcome::Closed;
    if (passes(value_)) return WaitOutcome::Startable;
    // The raw pointer is the key so unsubscribe can still match the entry after its weak half has
    // expired.
    waiters_.emplace_back(op.get(), op);
    return std::nullopt;
}

void Watch::unsubscribe(const WaitOp* op) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [op](const auto& entry) { return entry.first == op; });
}

std::size_t Watch::pending() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

std::vector<std::shared_ptr<WaitOp>> Watch::close() {
    std::vector<std::shared_ptr<WaitOp>> pending;
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [raw, weak] : waiters_) {
        if (auto op = weak.lock()) pending.push_back(std::move(op));
    }
    waiters_.clear();
    return pending;
}

WaitOp::WaitOp(const asio::any_io_executor& ex, std::shared_ptr<Watch> watch, std::chrono::steady_clock::duration limit,
               std::shared_ptr<qel_api_utils::runtime::StopRegistry> cancel)
    : strand_(asio::make_strand(ex)), timer_(strand_), watch_(std::move(watch)), cancel_(std::move(cancel)) {
    // The limit counts from the request, not from when the strand gets to it.
    timer_.expires_after(limit);
}

void WaitOp::start() {
    asio::post(strand_, [self = shared_from_this()] { self->begin(); });
}

void WaitOp::wake(WaitOutcome outcome) {
    asio::post(strand_, [self = shared_from_this(), outcome] { self->finish(outcome); });
}

void WaitOp::begin() {
    if (cancel_) {
        // Checked before subscribing, so a caller already stopped gets Cancelled even when the
        // service passes.
        if (cancel_->stopped()) {
            finish(WaitOutcome::Cancelled);
            return;
        }
        // A stop racing with this registration runs the action at once; the
        // outcome still arrives through the strand like any other.
        cancel_registration_ = cancel_->on_stop([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->wake(WaitOutcome::Cancelled);
        });
    }
    if (auto at_once = watch_->subscribe(shared_from_this())) {
        finish(*at_once);
        return;
    }
    // Armed only when the wait was not decided at once; finish cancels it, so a late expiry
    // arrives as operation_aborted.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;  // passed or closed first
        self->finish(WaitOutcome::TimedOut);
    });
}

void WaitOp::finish(WaitOutcome outcome) {
    // Drops any later outcome, e.g. a pass posted by publish that lands after the timer finished
    // the wait.
    if (done_) return;
    done_ = true;
    timer_.cancel();
    // Removes the entry a time-out or cancel leaves behind; a pass or close has already cleared
    // it.
    watch_->unsubscribe(this);
    cancel_registration_.reset();
    deliver(outcome);
}

}  // namespace qel_api_observer::state::detail
