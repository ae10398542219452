#pragma once
// The logging facade every component writes through. A record has a level,
// a target (the module path of the code that wrote it, matched by the filter
// and never printed) and a message. Nothing is written until a sink has been
// installed (config::logger::init_logger does that once per process).
//
// The QEL_* macros check the level before the message is formatted, so a
// disabled line costs one atomic load and builds no string.

#include <atomic>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace qel_api_utils::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Decides per record and writes formatted lines. Installed once; called from
// any thread, so implementations synchronise their own output.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

namespace detail {
// The most verbose level any directive of the installed sink lets through.
extern std::atomic<int> g_max_level;
}  // namespace detail

inline bool max_level_allows(Level level) {
    return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Installs the process's sink; the first call wins and later ones return
// false and leave everything as it was.
bool install(std::unique_ptr<Sink> sink, Level max_level);

// Full check: the global maximum first, then the sink's directives.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace qel_api_utils::log

#define QEL_LOG(level, target, ...)                                                          \
    do {                                                                                      \
        if (::qel_api_utils::log::max_level_allows(level) &&                                  \
            ::qel_api_utils::log::enabled(level, target))                                     \
            ::qel_api_utils::log::write(level, target, ::fmt::format(__VA_ARGS__));           \
    } while (0)

#define QEL_ERROR(target, ...) QEL_LOG(::qel_api_utils::log::Level::Error, target, __VA_ARGS__)
#define QEL_WARN(target, ...) QEL_LOG(::qel_api_utils::log::Level::Warn, target, __VA_ARGS__)
#define QEL_INFO(target, ...) QEL_LOG(::qel_api_utils::log::Level::Info, target, __VA_ARGS__)
#define QEL_DEBUG(target, ...) QEL_LOG(::qel_api_utils::log::Level::Debug, target, __VA_ARGS__)
#define QEL_TRACE(target, ...) QEL_LOG(::qel_api_utils::log::Level::Trace, target, __VA_ARGS__)
