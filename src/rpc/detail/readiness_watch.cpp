#include "rpc/detail/readiness_watch.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include <exception>
#include <thread>
#include <vector>

#include "rpc/detail/library.hpp"
#include "utils/exception_text.hpp"
#include "utils/log/log.hpp"

namespace qel_api_rpc::detail {

namespace {

using qel_api_utils::runtime::StopRegistration;
using qel_api_utils::runtime::StopRegistry;
using qel_api_utils::sync::make_oneshot;
using qel_api_utils::sync::OneShotSender;

// How long a channel that has failed before gets to show a fresh connection
// attempt succeeding before the call gives up on it. On loopback an attempt
// takes well under a millisecond either way.
constexpr auto kRetryGrace = std::chrono::milliseconds(250);
// The longest a notification stays pending: while calls wait on a channel
// whose state does not change, it is renewed at this pace, so the
// notification thread can end within this time at process exit. Not above
// kRetryGrace, so a grace begun later never ends before the pending deadline.
constexpr auto kRenewal = kRetryGrace;

// The process's one notification thread: it drains the completion queue on
// which every channel's connectivity notifications arrive, and by polling
// it drives the connection attempts of the channels it watches (gRPC makes
// progress on a connection only while someone polls for it). Made on first
// use; at process exit the queue is shut down and the thread joined.
class Notifications {
public:
    static Notifications& instance() {
        static Notifications notifications;
        return notifications;
    }

    // Asks for a notification on the queue; false once the queue is closing
    // (process exit), when gRPC would refuse the request.
    bool notify(::grpc::Channel& channel, grpc_connectivity_state state, std::chrono::system_clock::time_point deadline,
                std::shared_ptr<ReadinessWatch> watch) {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        channel.NotifyOnStateChange(state, deadline, &queue_, new std::shared_ptr<ReadinessWatch>(std::move(watch)));
        return true;
    }

    ~Notifications() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            queue_.Shutdown();
        }
        thread_.join();
    }

private:
    Notifications() : thread_(&Notifications::drain, this) {}

    void drain() {
        void* tag = nullptr;
        bool changed = false;
        while (queue_.Next(&tag, &changed)) {
            std::unique_ptr<std::shared_ptr<ReadinessWatch>> watch(static_cast<std::shared_ptr<ReadinessWatch>*>(tag));
            try {
                (*watch)->on_notified();
            } catch (...) {
                QEL_ERROR("qel_api_rpc::client", "channel readiness watch failed: {}",
                          qel_api_utils::exception_text(std::current_exception()));
            }
        }
    }

    std::mutex mutex_;
    bool closing_ = false;
    // Declared before the thread, which uses it from its first instant.
    ::grpc::CompletionQueue queue_ = (hold_grpc_library(), ::grpc::CompletionQueue());
    std::thread thread_;
};

std::chrono::system_clock::time_point system_time(std::chrono::steady_clock::time_point at) {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(at - std::chrono::steady_clock::now());
}

}  // namespace

std::uint64_t ReadinessWatch::enter(OneShotSender<Readiness> tx) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const auto state = channel_->GetState(true);
    if (state == GRPC_CHANNEL_READY) {
        tx.send(Readiness::Ready);
        return 0;
    }
    Waiter waiter{std::move(tx), std::nullopt};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        ::grpc::experimental::ChannelResetConnectionBackoff(channel_.get());
        waiter.grace_end = now + kRetryGrace;
    }
    const std::uint64_t id = next_id_++;
    waiters_.emplace(id, std::move(waiter));
    if (!armed_) arm(state, now);
    return id;
}

void ReadinessWatch::leave(std::uint64_t id, std::optional<Readiness> outcome) {
    std::optional<Waiter> left;
    {
        std::lock_guard lock(mutex_);
        auto it = waiters_.find(id);
        if (it == waiters_.end()) return;
        left = std::move(it->second);
        waiters_.erase(it);
    }
    if (outcome) left->tx.send(*outcome);
}

void ReadinessWatch::arm(grpc_connectivity_state state, Clock::time_point now) {
    auto deadline = now + kRenewal;
    for (const auto& [id, waiter] : waiters_) {
        if (waiter.grace_end && *waiter.grace_end < deadline) deadline = *waiter.grace_end;
    }
    armed_ = Notifications::instance().notify(*channel_, state, system_time(deadline), shared_from_this());
}

void ReadinessWatch::on_notified() {
    std::vector<std::pair<OneShotSender<Readiness>, Readiness>> woken;
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
        const auto now = Clock::now();
        const auto state = channel_->GetState(true);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            auto& waiter = it->second;
            std::optional<Readiness> outcome;
            if (state == GRPC_CHANNEL_READY) {
                outcome = Readiness::Ready;
            } else if (state == GRPC_CHANNEL_SHUTDOWN ||
                       (state == GRPC_CHANNEL_TRANSIENT_FAILURE && (!waiter.grace_end || now >= *waiter.grace_end))) {
                outcome = Readiness::Failed;
            }
            if (!outcome) {
                ++it;
                continue;
            }
            woken.emplace_back(std::move(waiter.tx), *outcome);
            it = waiters_.erase(it);
        }
        // A channel lost later is watched again by the next call that waits.
        if (!waiters_.empty()) arm(state, now);
    }
    for (auto& [tx, outcome] : woken) tx.send(outcome);
}

boost::asio::awaitable<Readiness> wait_ready(std::shared_ptr<ReadinessWatch> watch, std::shared_ptr<StopRegistry> stops) {
    if (watch->channel_->GetState(true) == GRPC_CHANNEL_READY) co_return Readiness::Ready;
    if (stops && stops->stopped()) co_return Readiness::Cancelled;
    auto [tx, rx] = make_oneshot<Readiness>();
    const std::uint64_t id = watch->enter(std::move(tx));
    const ReadinessWatch::Entry entry{watch, id};
    StopRegistration registration;
    if (stops && id != 0) {
        registration = stops->on_stop([watch, id] { watch->leave(id, Readiness::Cancelled); });
    }
    std::optional<Readiness> readiness = co_await rx.async_receive(boost::asio::use_awaitable);
    co_return readiness.value_or(Readiness::Cancelled);
}

}  // namespace qel_api_rpc::detail
