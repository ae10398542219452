#pragma once
// The wait of a call until its channel can take it, shared per channel: one
// watch of the channel's connectivity serves every call waiting at the time,
// however many there are, and no thread is started per call.
//
// Owned by the `Channel` wrapper (channel copies share it) and by the
// connectivity notification while one is pending; wait_ready() may be called
// from any io thread, at once by many calls.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <grpc/impl/codegen/connectivity_state.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/runtime/stop_registry.hpp"
#include "utils/sync/oneshot.hpp"

namespace grpc {
class Channel;
}

namespace qel_api_rpc::detail {

enum class Readiness { Ready, Failed, Cancelled };

class ReadinessWatch : public std::enable_shared_from_this<ReadinessWatch> {
public:
    explicit ReadinessWatch(std::shared_ptr<::grpc::Channel> channel) : channel_(std::move(channel)) {}

    // Waits until the channel is ready (Ready) or has failed to connect
    // (Failed): a channel that is already in failure when the wait begins
    // gets one fresh attempt (its back-off reset) and 250 ms to succeed.
    // Ends with Cancelled at once when `stops` stops; no time limit
    // otherwise. The caller's coroutine resumes on its own executor.
    friend boost::asio::awaitable<Readiness> wait_ready(std::shared_ptr<ReadinessWatch> watch,
                                                        std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops);

    // The connectivity notification armed by this watch has arrived (the
    // state changed or its deadline passed). Called on the notification
    // thread only.
    void on_notified();

private:
    using Clock = std::chrono::steady_clock;
    struct Waiter {
        qel_api_utils::sync::OneShotSender<Readiness> tx;
        std::optional<Clock::time_point> grace_end;  // set when it began in failure
    };

    // Removes its waiter when the waiting frame ends, also when the
    // io_context's teardown destroys the frame.
    struct Entry {
        std::shared_ptr<ReadinessWatch> watch;
        std::uint64_t id;  // 0: none (the channel was ready)
        ~Entry() {
            if (id != 0) watch->leave(id);
        }
    };

    // Adds a waiter, whose sender gets the outcome, and returns its id; sends
    // Ready at once and returns 0 when the channel is ready.
    std::uint64_t enter(qel_api_utils::sync::OneShotSender<Readiness> tx);
    // Removes a waiter; with `outcome`, sends it first (a stop).
    void leave(std::uint64_t id, std::optional<Readiness> outcome = std::nullopt);
    // Asks gRPC to tell the notification thread when the state leaves
    // `state`, or at the earliest end of a grace. Called with mutex_ held.
    void arm(grpc_connectivity_state state, Clock::time_point now);

    const std::shared_ptr<::grpc::Channel> channel_;
    std::mutex mutex_;
    std::map<std::uint64_t, Waiter> waiters_;
    std::uint64_t next_id_ = 1;
    bool armed_ = false;  // a notification is pending
};

boost::asio::awaitable<Readiness> wait_ready(std::shared_ptr<ReadinessWatch> watch,
                                             std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops);

}  // namespace qel_api_rpc::detail
