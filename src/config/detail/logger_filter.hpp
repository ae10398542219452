#pragma once
// The pieces of the log sink that tests reach directly: the filter built from
// a level text, the colour decision and the escape stripper.

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log/log.hpp"

namespace qel_api_config::detail {

using qel_api_utils::log::Level;

struct LogDirective {
    std::optional<std::string> name;  // none: every target no named directive covers
    Level level = Level::Trace;
};

class LogFilter {
public:
    // Parses `level_text` and adds the fixed library caps. Warnings about
    // unreadable pieces are appended to `warnings`, one line each, exactly as
    // they go to standard error.
    static LogFilter parse(std::string_view level_text, std::string& warnings);

    // The directive with the longest name that prefixes `target` decides; a
    // target no directive covers is dropped.
    bool enabled(Level level, std::string_view target) const;
    // True when there is no message pattern or the pattern occurs in `message`.
    bool matches(std::string_view message) const;
    // The most verbose level any directive lets through.
    Level max_level() const;

    const std::vector<LogDirective>& directives() const { return directives_; }

private:
    std::vector<LogDirective> directives_;  // sorted by name length, shortest first
    std::optional<std::regex> pattern_;
};

// The colour choice, made once: true keeps escape sequences on the output.
// `env` returns the variable's value or nullopt when it is not set.
bool keep_colour(const std::function<std::optional<std::string>(const char*)>& env, bool stderr_is_tty);

// Removes every terminal escape sequence from `text`.
std::string strip_escapes(std::string_view text);

}  // namespace qel_api_config::detail
