#pragma once
// What a stand-in gRPC peer was asked, and what it should answer: the calls
// by rpc (one text each, e.g. the service name), and a status per rpc that
// replaces its success. Shared by the peer's operations and the test thread.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.hpp"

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

}  // namespace qel_test_support
