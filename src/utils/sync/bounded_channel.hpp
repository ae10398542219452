#pragma once
// A bounded multi-producer, single-consumer channel between threads.
//
// - Senders are copyable; when the last one is gone and the queue is empty,
//   the receiver sees the channel closed.
// - send() blocks a plain thread while the channel is full; async_send()
//   lets a coroutine wait for room without blocking its io thread.
// - Both fail (returning false, the item is destroyed) once the receiver is
//   gone or close() was called.
// - close() may be called from either end: it fails every later send, wakes
//   every waiting sender and wakes a receiver blocked in recv(), which then
//   returns what is still queued and std::nullopt after that.
// - Destroying the receiver destroys everything still queued, so a queued
//   item's own resources (a reply channel, say) are released at once.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/sync/oneshot.hpp"

namespace qel_api_utils::sync {

namespace detail {

template <class T>
struct BoundedState {
    explicit BoundedState(std::size_t cap) : capacity(cap) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    // Hints for a spinning receiver, readable without the lock: queue.size(),
    // and whether the channel has closed (or lost its last sender).
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> ending{false};
    // Coroutine senders waiting for room, woken one per freed slot.
    std::deque<OneShotSender<bool>> room_waiters;
    std::size_t senders = 0;
    bool receiver_gone = false;
    bool closed = false;

    bool refusing() const { return receiver_gone || closed; }

    // Under the lock: collect the async waiters to wake after unlocking.
    std::deque<OneShotSender<bool>> take_all_waiters() { return std::exchange(room_waiters, {}); }

    // Called without the lock after an item left the queue.
    void room_freed() {
        not_full.notify_one();
        for (;;) {
            std::optional<OneShotSender<bool>> waiter;
            {
                std::lock_guard lock(mutex);
                if (room_waiters.empty()) return;
                waiter.emplace(std::move(room_waiters.front()));
                room_waiters.pop_front();
            }
            if (waiter->send(true)) return;  // a waiter that has gone passes the slot on
        }
    }

    void shut(bool receiver) {
        std::deque<OneShotSender<bool>> waiters;
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex);
            if (receiver) {
                receiver_gone = true;
                dropped.swap(queue);
                queued.store(0, std::memory_order_release);
            } else {
                closed = true;
            }
            ending.store(true, std::memory_order_release);
            waiters = take_all_waiters();
        }
        not_full.notify_all();
        not_empty.notify_all();
        for (auto& w : waiters) w.send(false);
        // `dropped` is destroyed here, outside the lock.
    }
};

}  // namespace detail

template <class T>
class BoundedSender {
public:
    explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) { attach(); }
    BoundedSender(const BoundedSender& other) : state_(other.state_) { attach(); }
    BoundedSender(BoundedSender&& other) noexcept : state_(std::move(other.state_)) {}
    BoundedSender& operator=(BoundedSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BoundedSender() { detach(); }

    // Blocks while the channel is full. False when the receiver is gone or
    // the channel was closed; the item is then destroyed.
    bool send(T item) const {
        if (!state_) return false;
        auto& s = *state_;
        {
            std::unique_lock lock(s.mutex);
            s.not_full.wait(lock, [&] { return s.refusing() || s.queue.size() < s.capacity; });
            if (s.refusing()) return false;
            s.queue.push_back(std::move(item));
            s.queued.store(s.queue.size(), std::memory_order_release);
        }
        s.not_empty.notify_one();
        return true;
    }

    // The coroutine form of send(): suspends while the channel is full,
    // without blocking the io thread. Completes with send()'s outcome.
    boost::asio::awaitable<bool> async_send(T item) const { return async_send_impl(state_, std::move(item)); }

    // Fails every later send and wakes the receiver.
    void close() const {
        if (state_) state_->shut(false);
    }

private:
    static boost::asio::awaitable<bool> async_send_impl(std::shared_ptr<detail::BoundedState<T>> state, T item) {
        if (!state) co_return false;
        for (;;) {
            std::optional<OneShotReceiver<bool>> room;
            {
                std::unique_lock lock(state->mutex);
                if (state->refusing()) co_return false;
                if (state->queue.size() < state->capacity) {
                    state->queue.push_back(std::move(item));
                    state->queued.store(state->queue.size(), std::memory_order_release);
                    // Woken after unlocking: the receiver must not wake only
                    // to wait for the lock.
                    lock.unlock();
                    state->not_empty.notify_one();
                    co_return true;
                }
                auto [tx, rx] = make_oneshot<bool>();
                state->room_waiters.push_back(std::move(tx));
                room.emplace(std::move(rx));
            }
            std::optional<bool> woken = co_await room->async_receive(boost::asio::use_awaitable);
            if (!woken || !*woken) co_return false;
        }
    }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
            if (last) state_->ending.store(true, std::memory_order_release);
        }
        if (last) state_->not_empty.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
public:
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~BoundedReceiver() { release(); }

    // Blocks until an item arrives. std::nullopt when the channel is closed
    // (close() was called, or every sender is gone) and nothing is queued.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait(lock, [&] { return ready(); });
        return pop(lock);
    }

    // Like recv(), waiting at most `timeout`; std::nullopt also on time-out
    // (closed() tells the two apart).
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait_for(lock, timeout, [&] { return ready(); });
        return pop(lock);
    }

    // Takes an item if one is queued.
    std::optional<T> try_recv() {
        std::unique_lock lock(state_->mutex);
        return pop(lock);
    }

    // Like recv(), but first busy-waits up to `spin` for an item, watching
    // the queue without taking the lock: for a receiver on a thread of its
    // own that expects the next item within microseconds, where being woken
    // from sleep costs more.
    std::optional<T> recv_after_spin(std::chrono::nanoseconds spin) {
        const auto until = std::chrono::steady_clock::now() + spin;
        for (unsigned turn = 0;;) {
            const bool item = state_->queued.load(std::memory_order_acquire) != 0;
            if (item || state_->ending.load(std::memory_order_acquire)) return recv();  // neither waits
            if (std::chrono::steady_clock::now() >= until) return recv();
            detail::spin_pause(turn);
        }
    }

    // Closed and drained: no item can arrive any more.
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.empty() && (state_->closed || state_->senders == 0);
    }

    void close() { state_->shut(false); }

private:
    bool ready() const { return !state_->queue.empty() || state_->closed || state_->senders == 0; }

    std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->queue.front()));
        state_->queue.pop_front();
        state_->queued.store(state_->queue.size(), std::memory_order_release);
        lock.unlock();
        state_->room_freed();
        return item;
    }

    void release() {
        if (auto s = std::move(state_)) s->shut(true);
    }

    std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::BoundedState<T>>(capacity);
    return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace qel_api_utils::sync
