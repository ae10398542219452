#pragma once
// A one-shot channel: one value from any thread (a plain thread, a gRPC
// callback) to one coroutine. The receiver's completion is posted to the
// waiting coroutine's executor; a sender dropped without sending delivers
// std::nullopt; a value sent to a receiver that has gone is dropped and
// send() returns false.
//
//   auto [tx, rx] = make_oneshot<Reply>();
//   std::optional<Reply> r = co_await rx.async_receive(asio::use_awaitable);

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/sync/parking.hpp"

namespace qel_api_utils::sync {

namespace detail {

template <class T>
class OneShotState : public Parked, public std::enable_shared_from_this<OneShotState<T>> {
public:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void deliver(std::optional<T> value) = 0;  // posts to its executor
    };

    // Sender side. Returns false when the receiver has gone.
    bool send(std::optional<T> value) {
        std::unique_ptr<Waiter> waiter;
        std::shared_ptr<Hub> hub;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            closed_ = true;
            settled_.store(true, std::memory_order_release);
            if (receiver_gone_) return false;
            if (!waiter_) {
                value_ = std::move(value);
                return true;
            }
            waiter = std::move(waiter_);
            hub = std::move(hub_);
        }
        deliver(std::move(waiter), hub, std::move(value));
        return true;
    }

    // A value arrived or the sender went away.
    bool settled() const { return settled_.load(std::memory_order_acquire); }

    void receiver_dropped() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
    }

    template <class Handler>
    void wait(Handler handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        struct Impl : Waiter {
            Handler h;
            explicit Impl(Handler&& handler) : h(std::move(handler)) {}
            void deliver(std::optional<T> value) override {
                auto exec = boost::asio::get_associated_executor(h);
                boost::asio::post(exec, [h = std::move(h), v = std::move(value)]() mutable { h(std::move(v)); });
            }
        };
        auto waiter = std::make_unique<Impl>(std::move(handler));
        if (settled()) {
            // Already here: nothing to park.
            std::optional<T> ready;
            {
                std::lock_guard lock(mutex_);
                ready = std::move(value_);
            }
            waiter->deliver(std::move(ready));
            return;
        }
        auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
        auto hub = boost::asio::use_service<ParkingService>(ctx).hub();
        // Park first, so a delivery racing with this call always finds the
        // entry it has to remove.
        hub->park(this->shared_from_this());
        std::optional<T> ready;
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                waiter_ = std::move(waiter);
                hub_ = hub;
                return;
            }
            ready = std::move(value_);
        }
        hub->unpark(this);
        waiter->deliver(std::move(ready));
    }

    void abandon() override {
        std::unique_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            waiter = std::move(waiter_);
            hub_.reset();
        }
        // waiter (and the coroutine frame it holds) is destroyed here, unlocked
    }

private:
    void deliver(std::unique_ptr<Waiter> waiter, const std::shared_ptr<Hub>& hub, std::optional<T> value) {
        {
            std::lock_guard lock(hub->mutex);
            hub->parked.erase(this);
            if (!hub->shut) {
                waiter->deliver(std::move(value));
                return;
            }
        }
        // The io_context is gone or going: the completion is dropped unrun.
    }

    std::mutex mutex_;
    std::optional<T> value_;
    std::unique_ptr<Waiter> waiter_;
    std::shared_ptr<Hub> hub_;
    bool closed_ = false;
    std::atomic<bool> settled_{false};  // closed_, readable without the lock
    bool receiver_gone_ = false;
};

}  // namespace detail

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    // Delivers the value; false when the receiver has gone (the value is dropped).
    bool send(T value) {
        if (!state_) return false;
        auto s = std::move(state_);
        return s->send(std::move(value));
    }

private:
    void close() {
        if (auto s = std::move(state_)) s->send(std::nullopt);
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    ~OneShotReceiver() {
        if (state_) state_->receiver_dropped();
    }

    // Completes with the value, or std::nullopt when the sender was dropped
    // without sending. Call at most once.
    template <class CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(std::optional<T>)>(
            [](auto handler, std::shared_ptr<detail::OneShotState<T>> state) { state->wait(std::move(handler)); },
            token, state_);
    }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace qel_api_utils::sync
