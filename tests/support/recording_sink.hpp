#pragma once
// A log sink for tests: records every line and lets a test run a check at the
// moment a given line is written (to see what state the process is in then).
// Installed once per test process; the first call wins.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log/log.hpp"

namespace qel_test_support {

struct LogLine {
    qel_api_utils::log::Level level;
    std::string target;
    std::string message;
};

class RecordingSink final : public qel_api_utils::log::Sink {
public:
    static RecordingSink& installed() {
        static RecordingSink* sink = [] {
            auto owned = std::make_unique<RecordingSink>();
            auto* raw = owned.get();
            qel_api_utils::log::install(std::move(owned), qel_api_utils::log::Level::Trace);
            return raw;
        }();
        return *sink;
    }

    bool enabled(qel_api_utils::log::Level, std::string_view) const override { return !silent_.load(); }

    void write(qel_api_utils::log::Level level, std::string_view target, std::string_view message) override {
        std::function<void(const LogLine&)> hook;
        LogLine line{level, std::string(target), std::string(message)};
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            hook = on_line_;
        }
        if (hook) hook(line);
    }

    // Lines written since the last clear().
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        on_line_ = nullptr;
        silent_.store(false);
    }

    // Until the next clear(), the filter lets no record through.
    void silence() { silent_.store(true); }

    void on_line(std::function<void(const LogLine&)> hook) {
        std::lock_guard lock(mutex_);
        on_line_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    std::function<void(const LogLine&)> on_line_;
    std::atomic<bool> silent_{false};
};

}  // namespace qel_test_support
