/*
 * Turns a level text into a filter and writes the records that pass it to standard error.
 * LogFilter::parse splits the text at a single '/' into comma-separated directives and an optional
 * regex. It then adds the warn caps for the three library targets and sorts the directives by name
 * length. enabled picks the longest directive name that prefixes a target, and matches tests the
 * message text. init_logger builds that filter, decides on colour from the environment and the
 * terminal, and installs a StderrSink, which formats, strips escapes when colour is off and writes
 * under a mutex.
 */
#include "config/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "config/detail/logger_filter.hpp"
#include "utils/ascii.hpp"

namespace qel_api_config {

namespace detail {

namespace {

struct LevelName {
    std::string_view name;
    Level level;
};

// "warning" is accepted as warn: the configuration documents "WARNING" as a
// level, and reading it as a target name would silence every line we write.
constexpr std::array<LevelName, 7> kLevelNames{{
    {"off", Level::Off},
    {"error", Level::Error},
    {"warn", Level::Warn},
    {"warning", Level::Warn},
    {"info", Level::Info},
    {"debug", Level::Debug},
    {"trace", Level::Trace},
}};

// The match ignores case, so "INFO", "Warning" and "warn" are all read; anything else gives
// nullopt, which callers take as a target name or a bad piece.
std::optional<Level> parse_level(std::string_view text) {
    for (const auto& entry : kLevelNames) {
        if (qel_api_utils::ascii_equals_ignore_case(text, entry.name)) return entry.level;
    }
    return std::nullopt;
}

// A later directive for the same name replaces the earlier one in place.
void add_directive(std::vector<LogDirective>& directives, LogDirective directive) {
    for (auto& existing : directives) {
        // Two default directives (no name) also compare equal, so "info,debug" leaves a single
        // default at debug.
        if (existing.name == directive.name) {
            existing = std::move(directive);
            return;
        }
    }
    directives.push_back(std::move(directive));
}

// Appends one report line, e.g. "warning: invalid logging spec 'a=b=c', ignoring it".
void warn(std::string& warnings, std::string_view what) {
    warnings += "warning: ";
    warnings += what;
    warnings += ", ignoring it\n";
}

void parse_directives(std::string_view text, std::vector<LogDirective>& directives, std::string& warnings) {
    while (true) {
        const auto comma = text.find(',');
        // Each piece is trimmed; empty pieces, such as the one between ",,", are skipped without a
        // warning.
        const auto piece = qel_api_utils::ascii_trim(text.substr(0, comma));
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                // A bare level is the default; any other bare word is a target at trace.
                if (auto level = parse_level(piece)) {
                    add_directive(directives, {std::nullopt, *level});
                } else {
                    add_directive(directives, {std::string(piece), Level::Trace});
                }
            } else if (piece.find('=', eq + 1) != std::string_view::npos) {
                // A second '=' in a piece, e.g. "a=b=c", makes the whole piece unusable.
                warn(warnings, "invalid logging spec '" + std::string(piece) + "'");
            } else {
                // Only the piece as a whole is trimmed: "name= info" names no level.
                const auto name = piece.substr(0, eq);
                const auto level_text = piece.substr(eq + 1);
                if (level_text.empty()) {
                    // An empty level after '=', as in "qel_api_msp=", enables the target at trace,
                    // the same as the bare name.
                    add_directive(directives, {std::string(name), Level::Trace});
                } else if (auto level = parse_level(level_text)) {
                    add_directive(directives, {std::string(name), *level});
                } else {
                    warn(warnings, "invalid logging spec '" + std::string(piece) + "'");
                }
            }
        }
        // The last piece has no comma after it, and substr with npos already took the rest of the
        // text, so the loop ends here.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

LogFilter LogFilter::parse(std::string_view level_text, std::string& warnings) {
    LogFilter filter;
    // Slashes are counted over the whole text, the pattern's own included, so a pattern containing
    // '/' drops the whole text to errors only.
    const auto slashes = std::count(level_text.begin(), level_text.end(), '/');
    if (slashes > 1) {
        // The whole text is unusable: errors only, for every target.
        warn(warnings, "invalid logging spec '" + std::string(level_text) + "' (too many '/'s)");
        filter.directives_.push_back({std::nullopt, Level::Error});
        return filter;
    }
    const auto slash = level_text.find('/');
    parse_directives(level_text.substr(0, slash), filter.directives_, warnings);

    // The library caps come after the configured text, so they win for their
    // names; the message pattern is only what the configuration gave after "/".
    for (const auto target : {logger::kGrpcLibraryTarget, logger::kHttpTarget, logger::kProtobufLibraryTarget}) {
        add_directive(filter.directives_, {std::string(target), Level::Warn});
    }
    if (slash != std::string_view::npos) {
        const std::string pattern(level_text.substr(slash + 1));
        try {
            filter.pattern_.emplace(pattern, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            warn(warnings, std::string("invalid regex filter - ") + e.what());
        }
    }
    // Stable sort by name length, with the default counting as zero. enabled scans from the back,
    // so the longest matching name decides, and names of equal length keep their parse order.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(), [](const auto& a, const auto& b) {
        return (a.name ? a.name->size() : 0) < (b.name ? b.name->size() : 0);
    });
    return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        // This is a plain prefix test. With "info,qel_api_msp=trace", a debug record for
        // "qel_api_msp" meets the trace directive and passes, while an info record for "grpc"
        // meets the warn cap and is dropped.
        if (!it->name || target.starts_with(*it->name)) {
            // Levels compare by enum value, and the style table's order shows that more verbose
            // levels are larger, so a record passes when its level is at or below the directive's.
            return static_cast<int>(level) <= static_cast<int>(it->level);
        }
    }
    // When there is no default directive and no name matches, the target is disabled at every
    // level.
    return false;
}

bool LogFilter::matches(std::string_view message) const {
    if (!pattern_) return true;
    return std::regex_search(message.begin(), message.end(), *pattern_);
}

Level LogFilter::max_level() const {
    Level max = Level::Off;
    // Because the three caps are always added, this is at least warn, except after the
    // too-many-'/' fallback, where it is error.
    for (const auto& d : directives_) max = std::max(max, d.level);
    return max;
}

bool keep_colour(const std::function<std::optional<std::string>(const char*)>& env, bool stderr_is_tty) {
    const auto no_color = env("NO_COLOR");
    // A set but empty NO_COLOR or CLICOLOR_FORCE counts as unset.
    if (no_color && !no_color->empty()) return false;
    const auto force = env("CLICOLOR_FORCE");
    if (force && !force->empty()) return true;
    const auto clicolor = env("CLICOLOR");
    if (clicolor && *clicolor == "0") return false;
    // Past the explicit switches, colour needs a terminal; then any CLICOLOR other than "0" turns
    // it on, else a TERM other than "dumb", else the mere presence of CI.
    if (!stderr_is_tty) return false;
    if (clicolor) return true;
    const auto term = env("TERM");
    if (term && *term != "dumb") return true;
    return env("CI").has_value();
}

// A lone ESC at the very end is dropped, and an unterminated sequence swallows the rest of the
// text.
std::string strip_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\x1b') {
            out.push_back(text[i++]);
            continue;
        }
        ++i;
        if (i >= text.size()) break;
        if (text[i] == '[') {
            // CSI: parameter and intermediate bytes, then one final byte.
            ++i;
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
            // The final byte goes too, so a sequence such as ESC [ ... m disappears together with
            // its 'm'.
            if (i < text.size()) ++i;
        } else if (text[i] == ']') {
            // OSC: up to BEL or ESC '\'.
            ++i;
            while (i < text.size() && text[i] != '\x07' && !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\')) ++i;
            // BEL ends the sequence in one byte and ESC '\' in two; both terminators are removed
            // with it.
            if (i < text.size()) i += (text[i] == '\x07') ? 1 : 2;
        } else {
            ++i;  // a two-byte sequence
        }
    }
    return out;
}

}  // namespace detail

namespace logger {

namespace {

using qel_api_utils::log::Level;

struct LevelStyle {
    std::string_view name;
    std::string_view open;
    std::string_view close;
};

const LevelStyle& style_of(Level level) {
    static constexpr std::array<LevelStyle, 6> kStyles{{
        {"OFF", "", ""},
        {"ERROR", "\x1b[1m\x1b[31m", "\x1b[39m\x1b[0m"},
        {"WARN", "\x1b[33m", "\x1b[39m"},
        {"INFO", "\x1b[34m", "\x1b[39m"},
        {"DEBUG", "\x1b[32m", "\x1b[39m"},
        {"TRACE", "\x1b[90m", "\x1b[39m"},
    }};
    // The table is indexed by the level's numeric value, so its six entries must stay in Level's
    // order, with Off first.
    return kStyles[static_cast<std::size_t>(level)];
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A partial write advances past the bytes written, and an interrupted call is retried.
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a line that cannot be written is lost
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

class StderrSink final : public qel_api_utils::log::Sink {
public:
    StderrSink(detail::LogFilter filter, bool keep_colour) : filter_(std::move(filter)), keep_colour_(keep_colour) {}

    bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

    void write(Level level, std::string_view target, std::string_view message) override {
        if (!filter_.matches(message)) return;
        const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm local{};
        localtime_r(&now, &local);
        std::string line;
        format_log_record(line, level, message, local);
        // The formatter always adds escapes; they are removed here for an output without colour.
        if (!keep_colour_) line = detail::strip_escapes(line);
        // Only the write is locked, so lines from different threads never interleave while
        // formatting still runs concurrently.
        std::lock_guard lock(mutex_);
        write_all(STDERR_FILENO, line);
    }

private:
    detail::LogFilter filter_;
    bool keep_colour_;
    std::mutex mutex_;
};

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable gives nullopt and an empty one gives "", which keep_colour tells apart for
    // CLICOLOR.
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

void format_log_record(std::string& out, Level level, std::string_view message, const std::tm& local_time) {
    char time_text[16];
    const auto len = std::strftime(time_text, sizeof time_text, "%H:%M:%S", &local_time);
    const auto& style = style_of(level);
    out += "\x1b[2m\x1b[36m[";
    out.append(time_text, len);
    out += "]\x1b[39m\x1b[0m ";
    out += style.open;
    // The level name is padded to eight columns inside the colour. After stripping, an info record
    // at 12:03:04 reads "[12:03:04] INFO     hello".
    out += fmt::format("{:<8}", style.name);
    out += style.close;
    out += ' ';
    out += message;
    out += '\n';
}

void init_logger(std::string_view level_text) {
    std::string warnings;
    auto filter = detail::LogFilter::parse(level_text, warnings);
    // Parse warnings go straight to standard error, because no sink exists yet to carry them.
    write_all(STDERR_FILENO, warnings);
    const auto max_level = filter.max_level();
    const bool colour = detail::keep_colour(env_var, ::isatty(STDERR_FILENO) == 1);
    // Library routing follows only an install that succeeded.
    if (qel_api_utils::log::install(std::make_unique<StderrSink>(std::move(filter), colour), max_level)) {
        route_library_logs();
    }
}

}  // namespace logger

}  // namespace qel_api_config
