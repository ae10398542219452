#include "utils/log/log.hpp"

#include <mutex>

namespace qel_api_utils::log {

namespace detail {
std::atomic<int> g_max_level{0};
}  // namespace detail

namespace {
// Written once under the mutex, then only read: the pointer is published by
// the release store of g_max_level / g_installed.
Sink* g_sink = nullptr;
std::atomic<bool> g_installed{false};
std::mutex g_install_mutex;
}  // namespace

bool install(std::unique_ptr<Sink> sink, Level max_level) {
    std::lock_guard lock(g_install_mutex);
    if (g_installed.load(std::memory_order_acquire)) return false;
    g_sink = sink.release();  // lives for the rest of the process
    g_installed.store(true, std::memory_order_release);
    detail::g_max_level.store(static_cast<int>(max_level), std::memory_order_release);
    return true;
}

bool enabled(Level level, std::string_view target) {
    if (!max_level_allows(level) || !g_installed.load(std::memory_order_acquire)) return false;
    return g_sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!g_installed.load(std::memory_order_acquire)) return;
    g_sink->write(level, target, message);
}

}  // namespace qel_api_utils::log
