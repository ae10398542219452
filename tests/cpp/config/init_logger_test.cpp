// init_logger installs a process-wide sink once, so each case runs in a
// child process and is judged by the child's stderr.

#include <grpc/support/log.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/logger.hpp"
#include "utils/log/log.hpp"

using qel_api_config::logger::init_logger;

namespace {

// Matches the bracketed HH:MM:SS stamp and the space after it that begin each written line; any
// digits are accepted because the stamp comes from the clock.
constexpr const char* kLine = R"(\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\] )";

TEST(InitLoggerDeathTest, FirstInstallationWins) {
    // The later trace call changes nothing: the warning is filtered out under error, and exit code
    // 0 shows the global ceiling still refuses Info.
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

TEST(InitLoggerDeathTest, BadPiecesAreReportedOnStderrOnce) {
    // The bad piece is reported before any record, and the valid info part still lets the record
    // through.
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

TEST(InitLoggerDeathTest, GrpcCoreLinesGoThroughTheCappedTarget) {
    // Even under trace, grpc core's info line is dropped because the grpc target stays capped.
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
