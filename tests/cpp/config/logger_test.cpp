/*
 * Checks the logging pieces one at a time. LogFilter::parse turns a level text into per-target
 * levels and an optional message regex, appending warnings to the caller's string.
 * format_log_record renders a timestamped, coloured line, strip_escapes removes terminal escapes,
 * and keep_colour decides colour from environment and terminal state. Tables drive each case, with
 * SCOPED_TRACE naming the row.
 */
#include <grpc/support/log.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/detail/logger_filter.hpp"
#include "config/logger.hpp"
#include "utils/log/log.hpp"

using qel_api_config::detail::keep_colour;
using qel_api_config::detail::LogFilter;
using qel_api_config::detail::strip_escapes;
using qel_api_config::logger::format_log_record;
using qel_api_config::logger::init_logger;
using qel_api_utils::log::Level;

namespace {

// One expectation against a parsed filter: whether a record at this level for this target is
// written.
struct Probe {
    Level level;
    const char* target;
    bool written;
};

// One level text to parse, the exact warning text parse must append, the ceiling max_level() must
// report, and the probes to check.
struct FilterRow {
    const char* name;
    const char* level_text;
    std::string warnings;
    Level max_level;
    std::vector<Probe> probes;
};

TEST(LogFilter, LevelTexts) {
    // Reading across rows: max_level is the highest level of any directive, and grpc, http and
    // protobuf stay capped at warn whatever the text says, so 'a=b=c,error' and 'off' still report
    // Warn. A target takes the level of its longest matching prefix by characters: with
    // qel_api_ms=error, qel_api_msp at warn is dropped, while qel_api_msp::daemonic follows
    // qel_api_msp::daemon. A leading space before a bare level is tolerated, but a space after '='
    // makes the piece invalid. Too many slashes discards everything, caps included, and leaves
    // error.
    const FilterRow rows[] = {
        {"plain level keeps the libraries capped", "debug", "", Level::Debug,
         {{Level::Debug, "qel_api_msp::daemon", true},
          {Level::Trace, "qel_api_msp::daemon", false},
          {Level::Warn, "grpc", true},
          {Level::Info, "grpc", false},
          {Level::Info, "http", false},
          {Level::Info, "protobuf", false}}},
        {"one component only", "qel_api_msp=trace", "", Level::Trace,
         {{Level::Trace, "qel_api_msp::transmitters::tcp", true},
          {Level::Error, "qel_api_core::qel_api_core", false},
          {Level::Warn, "http", true}}},
        {"empty text leaves only the library caps", "", "", Level::Warn,
         {{Level::Error, "qel_api_observer", false}, {Level::Error, "grpc", true}, {Level::Info, "grpc", false}}},
        {"unknown level warns once, keeps the rest", "info,qel_api_msp=loud",
         "warning: invalid logging spec 'qel_api_msp=loud', ignoring it\n", Level::Info,
         {{Level::Info, "qel_api_msp", true}, {Level::Debug, "qel_api_msp", false}}},
        {"a level after '=' is not trimmed", "info,qel_api_msp= debug",
         "warning: invalid logging spec 'qel_api_msp= debug', ignoring it\n", Level::Info,
         {{Level::Info, "qel_api_msp", true}, {Level::Debug, "qel_api_msp", false}}},
        {"two equals signs", "a=b=c,error", "warning: invalid logging spec 'a=b=c', ignoring it\n", Level::Warn,
         {{Level::Error, "a", true}, {Level::Warn, "a", false}}},
        {"capitals", "INFO,qel_api_config=DEBUG", "", Level::Debug,
         {{Level::Info, "qel_api_observer", true},
          {Level::Debug, "qel_api_observer", false},
          {Level::Debug, "qel_api_config::loader", true}}},
        {"WARNING is the level warn", "WARNING", "", Level::Warn,
         {{Level::Warn, "qel_api_msp", true}, {Level::Info, "qel_api_msp", false}}},
        {"a bare name is a target at trace", "qel_api_observer", "", Level::Trace,
         {{Level::Trace, "qel_api_observer", true}, {Level::Error, "qel_api_msp", false}}},
        {"empty level after = is trace", "qel_api_msp=", "", Level::Trace, {{Level::Trace, "qel_api_msp", true}}},
        {"later directive for the same name wins", "qel_api_msp=trace,qel_api_msp=error, warn", "", Level::Warn,
         {{Level::Warn, "qel_api_msp", false}, {Level::Error, "qel_api_msp", true}, {Level::Warn, "other", true}}},
        {"longest prefix decides, not module boundaries", "info,qel_api_ms=error,qel_api_msp::daemon=trace", "",
         Level::Trace,
         {{Level::Warn, "qel_api_msp", false},
          {Level::Trace, "qel_api_msp::daemon", true},
          {Level::Trace, "qel_api_msp::daemonic", true},
          {Level::Info, "qel_api_config", true}}},
        {"the configured text cannot lift the library caps", "grpc=trace,http=debug", "", Level::Warn,
         {{Level::Info, "grpc", false}, {Level::Warn, "grpc", true}, {Level::Debug, "http", false}}},
        {"off", "off", "", Level::Warn, {{Level::Error, "qel_api_msp", false}}},
        {"too many slashes: errors only, for everything", "info/a/b",
         "warning: invalid logging spec 'info/a/b' (too many '/'s), ignoring it\n", Level::Error,
         {{Level::Error, "qel_api_msp", true}, {Level::Warn, "qel_api_msp", false}, {Level::Warn, "grpc", false}}},
        {"a pattern keeps the library caps as directives", "info/started", "", Level::Info,
         {{Level::Info, "qel_api_msp", true}, {Level::Info, "grpc", false}, {Level::Warn, "grpc", true}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string warnings;
        // warnings starts empty for each row, so the comparison checks both the text and that each
        // bad piece is reported once.
        const auto filter = LogFilter::parse(row.level_text, warnings);
        EXPECT_EQ(warnings, row.warnings);
        EXPECT_EQ(filter.max_level(), row.max_level);
        for (const auto& probe : row.probes) {
            SCOPED_TRACE(std::string(probe.target) + " at level " + std::to_string(static_cast<int>(probe.level)));
            EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.written);
        }
    }
}

// Text after '/' is a regex searched anywhere in the message, so 'starting' inside a longer
// message counts. A regex that fails to compile is reported and ignored: every message then
// passes, and the level part still applies.
TEST(LogFilter, MessagePattern) {
    std::string warnings;
    const auto filter = LogFilter::parse("info/start(ed|ing)", warnings);
    EXPECT_EQ(warnings, "");
    EXPECT_TRUE(filter.matches("Config service starting"));
    EXPECT_TRUE(filter.matches("MSP started"));
    EXPECT_FALSE(filter.matches("MSP сервис остановлен"));

    const auto bad = LogFilter::parse("info/(", warnings);
    EXPECT_TRUE(warnings.starts_with("warning: invalid regex filter - ")) << warnings;
    EXPECT_TRUE(warnings.ends_with(", ignoring it\n")) << warnings;
    EXPECT_TRUE(bad.matches("anything"));
    EXPECT_TRUE(bad.enabled(Level::Info, "qel_api_msp"));
}

// Only the clock fields are set, since the line shows nothing else of the time.
std::tm at(int h, int m, int s) {
    std::tm t{};
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

// Each level has its own colour, with bold only for error, and the name padded to eight columns.
// Hour 4 prints as 04 and hour 14 as 14. Stripped, INFO is followed by four padding spaces and the
// separator.
TEST(LogLine, BytesPerLevel) {
    struct Row {
        Level level;
        std::string coloured_level;
    };
    const Row rows[] = {
        {Level::Error, "\x1b[1m\x1b[31mERROR   \x1b[39m\x1b[0m"},
        {Level::Warn, "\x1b[33mWARN    \x1b[39m"},
        {Level::Info, "\x1b[34mINFO    \x1b[39m"},
        {Level::Debug, "\x1b[32mDEBUG   \x1b[39m"},
        {Level::Trace, "\x1b[90mTRACE   \x1b[39m"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.coloured_level);
        std::string line;
        format_log_record(line, row.level, "MSP сервис остановлен", at(4, 3, 27));
        EXPECT_EQ(line, "\x1b[2m\x1b[36m[04:03:27]\x1b[39m\x1b[0m " + row.coloured_level + " MSP сервис остановлен\n");
    }
    std::string line;
    format_log_record(line, Level::Info, "MSP сервис остановлен", at(14, 3, 27));
    EXPECT_EQ(strip_escapes(line), "[14:03:27] INFO     MSP сервис остановлен\n");
}

// Covers a CSI sequence with parameters, an OSC title ended by BEL, a CSI cut off at the end, and
// multi-byte UTF-8, which must pass untouched.
TEST(LogLine, StrippingRemovesEscapesInsideMessagesToo) {
    EXPECT_EQ(strip_escapes("a\x1b[1;31mb\x1b[0mc"), "abc");
    EXPECT_EQ(strip_escapes("title\x1b]0;x\x07 end"), "title end");
    EXPECT_EQ(strip_escapes("cut\x1b["), "cut");
    EXPECT_EQ(strip_escapes("кириллица"), "кириллица");
}

// Precedence as the rows show: a non-empty NO_COLOR wins even over CLICOLOR_FORCE, and
// CLICOLOR_FORCE keeps colour without a terminal. Otherwise a non-terminal, CLICOLOR=0 or
// TERM=dumb strips. On a terminal, any other TERM, CI even when empty, or CLICOLOR=1 keeps colour,
// and nothing set strips.
TEST(LogLine, ColourChoice) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> env;
        bool tty;
        bool keep;
    };
    const Row rows[] = {
        {"NO_COLOR wins over everything", {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true, false},
        {"empty NO_COLOR is ignored", {{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true},
        {"CLICOLOR_FORCE keeps colour in a file", {{"CLICOLOR_FORCE", "1"}}, false, true},
        {"CLICOLOR=0 strips on a terminal", {{"CLICOLOR", "0"}, {"TERM", "xterm"}}, true, false},
        {"a file strips", {{"TERM", "xterm"}, {"CI", "1"}}, false, false},
        {"terminal with TERM", {{"TERM", "xterm-256color"}}, true, true},
        {"dumb terminal", {{"TERM", "dumb"}}, true, false},
        {"CI on a terminal", {{"CI", ""}}, true, true},
        {"CLICOLOR=1 on a terminal", {{"CLICOLOR", "1"}}, true, true},
        {"nothing set", {}, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Reads only the row's map, so the real environment plays no part; nullopt for an absent
        // name keeps an unset variable distinct from an empty one.
        const auto env = [&](const char* name) -> std::optional<std::string> {
            auto it = row.env.find(name);
            if (it == row.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(keep_colour(env, row.tty), row.keep);
    }
}

// init_logger installs a process-wide sink once, so each of these cases runs
// in a child process and is judged by the child's stderr. The child is a
// fresh run of this binary, not a fork: a sink that another test of this
// process installed meanwhile (a service's start sets up its logger) would
// otherwise be the child's first installation.
class InitLoggerDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

constexpr const char* kLine = R"(\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\] )";

TEST_F(InitLoggerDeathTest, FirstInstallationWins) {
    // The second init_logger call is ignored, so error governs: the warning never appears, and
    // exit code 0 shows Info is refused globally.
    EXPECT_EXIT(
        {
            init_logger("error");
            init_logger("trace");
            QEL_WARN("qel_api_msp", "hidden warning");
            QEL_ERROR("qel_api_msp", "shown error");
            std::exit(qel_api_utils::log::max_level_allows(qel_api_utils::log::Level::Info) ? 1 : 0);
        },
        testing::ExitedWithCode(0), std::string("^") + kLine + "ERROR    shown error\n$");
}

TEST_F(InitLoggerDeathTest, BadPiecesAreReportedOnStderrOnce) {
    // The bad piece's warning comes before the first record, and the valid info part still lets
    // the record through.
    EXPECT_EXIT(
        {
            init_logger("info,qel_api_msp=loud");
            QEL_INFO("qel_api_msp", "still written");
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        std::string("^warning: invalid logging spec 'qel_api_msp=loud', ignoring it\n") + kLine +
            "INFO     still written\n$");
}

TEST_F(InitLoggerDeathTest, GrpcCoreLinesGoThroughTheCappedTarget) {
    // grpc core lines land on the grpc target, whose cap drops info even under trace.
    EXPECT_EXIT(
        {
            init_logger("trace");
            gpr_log(GPR_INFO, "grpc info line");
            gpr_log(GPR_ERROR, "grpc error line");
            std::exit(0);
        },
        testing::ExitedWithCode(0), std::string("^") + kLine + "ERROR    grpc error line\n$");
}

}  // namespace
