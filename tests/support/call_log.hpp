#pragma once
// What a stand-in gRPC peer was asked, and what it should answer: the calls
// by rpc (one text each, e.g. the service name), and a status per rpc that
// replaces its success. Shared by the peer's operations and the test thread.
// answer() is the operation of every stand-in row.

#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"
#include "utils/sync/oneshot.hpp"

namespace qel_test_support {

class CallLog {
public:
    void add(const std::string& rpc, const std::string& arg) {
        {
            std::lock_guard lock(mutex_);
            calls_[rpc].push_back(arg);
        }
        changed_.notify_all();
    }
    // Waits (at most 20 s) until `rpc` has been called `count` times.
    bool wait_for(const std::string& rpc, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_[rpc].size() >= count; });
    }
    std::vector<std::string> of(const std::string& rpc) {
        std::lock_guard lock(mutex_);
        return calls_[rpc];
    }

    // A status `rpc` answers from now on instead of success.
    void fail(const std::string& rpc, qel_api_utils::Error error) {
        std::lock_guard lock(mutex_);
        failures_.insert_or_assign(rpc, std::move(error));
    }
    std::optional<qel_api_utils::Error> failure(const std::string& rpc) {
        std::lock_guard lock(mutex_);
        const auto it = failures_.find(rpc);
        if (it == failures_.end()) return std::nullopt;
        return it->second;
    }

protected:
    std::mutex mutex_;

private:
    std::condition_variable changed_;
    std::map<std::string, std::vector<std::string>> calls_;
    std::map<std::string, qel_api_utils::Error> failures_;
};

// Never answers: returns once the call is abandoned, also when it already
// was (the stop may come from a gRPC thread at any moment).
inline boost::asio::awaitable<void> hold_until_abandoned(qel_api_utils::runtime::CallStops call) {
    auto [tx, rx] = qel_api_utils::sync::make_oneshot<bool>();
    auto sender = std::make_shared<qel_api_utils::sync::OneShotSender<bool>>(std::move(tx));
    const auto wake = call->on_stop([sender] { sender->send(true); });
    co_await rx.async_receive(boost::asio::use_awaitable);
}

// Records the call as `rpc` with `arg`, then answers the status the test set
// for `rpc`, or `reply`. With `held` (the call's stops) the call is recorded
// and left unanswered until it is abandoned.
template <class Rep>
boost::asio::awaitable<qel_api_utils::Result<Rep>> answer(std::shared_ptr<CallLog> log, std::string rpc,
                                                          std::string arg, Rep reply,
                                                          qel_api_utils::runtime::CallStops held = nullptr) {
    log->add(rpc, arg);
    if (held) {
        co_await hold_until_abandoned(std::move(held));
        co_return qel_api_utils::runtime::abandoned_error();
    }
    if (auto failure = log->failure(rpc)) co_return *failure;
    co_return reply;
}

}  // namespace qel_test_support
