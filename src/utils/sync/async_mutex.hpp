#pragma once
// An asynchronous mutex for coroutines: no data of its own, only the right to
// run one critical section at a time (the Dynamixel bus lock of the MSP
// service). Waiters are granted in the order they asked; a waiting coroutine
// holds no thread.
//
//   auto guard = co_await mutex.lock();   // Guard releases in its destructor
//
// A grant travels to the waiter as a Guard inside a one-shot channel, so the
// lock can never be lost: a waiter whose coroutine frame is destroyed before
// the grant arrives (runtime teardown, an abandoned call) drops the Guard
// unused, and its destructor passes the lock on to the next waiter.
//
// The mutex may be destroyed while Guards are still held; they then release
// into the detached state. Thread-safe; lock() may be awaited from any
// executor.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/sync/oneshot.hpp"

namespace qel_api_utils::sync {

class AsyncMutex {
    struct State;

public:
    // Ownership of the lock; released by its destructor or unlock().
    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const { return state_ != nullptr; }

        void unlock() {
            if (auto s = std::move(state_)) release(std::move(s));
        }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex() : state_(std::make_shared<State>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes with the lock held. Never fails while the mutex lives.
    boost::asio::awaitable<Guard> lock() { return lock_state(state_); }

    // Takes the lock only if it is free and nobody waits.
    std::optional<Guard> try_lock() {
        std::lock_guard l(state_->mutex);
        if (state_->locked) return std::nullopt;
        state_->locked = true;
        return Guard(state_);
    }

    bool is_locked() const {
        std::lock_guard l(state_->mutex);
        return state_->locked;
    }

private:
    struct State {
        mutable std::mutex mutex;
        bool locked = false;
        std::deque<OneShotSender<Guard>> waiters;
    };

    static boost::asio::awaitable<Guard> lock_state(std::shared_ptr<State> state) {
        std::optional<OneShotReceiver<Guard>> rx;
        {
            std::lock_guard l(state->mutex);
            if (!state->locked) {
                state->locked = true;
            } else {
                auto [tx, r] = make_oneshot<Guard>();
                state->waiters.push_back(std::move(tx));
                rx.emplace(std::move(r));
            }
        }
        if (!rx) co_return Guard(std::move(state));
        std::optional<Guard> granted = co_await rx->async_receive(boost::asio::use_awaitable);
        // A sender is only dropped unsent when the State goes away, and the
        // State lives as long as this frame holds `state`: a grant always comes.
        co_return granted ? std::move(*granted) : Guard();
    }

    // Hands the lock to the first waiter still there, or frees it. A grant
    // the waiter can no longer take comes back through the Guard's
    // destructor, which calls this again for the next waiter.
    static void release(std::shared_ptr<State> state) {
        std::optional<OneShotSender<Guard>> next;
        {
            std::lock_guard l(state->mutex);
            if (state->waiters.empty()) {
                state->locked = false;
                return;
            }
            next.emplace(std::move(state->waiters.front()));
            state->waiters.pop_front();
        }
        next->send(Guard(std::move(state)));
    }

    std::shared_ptr<State> state_;
};

}  // namespace qel_api_utils::sync
