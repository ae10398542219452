/*
 * Checks the table of service entry points and the address table by exact contents and order. It
 * also checks, in a child process, that run_service fails before starting the main task when the
 * runtime cannot create its threads. That case caps the address space just above its current use
 * and expects the runtime creation error as the only output on stderr.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/services.hpp"
#include "utils/addrs.hpp"

namespace {

using qel_api_core::service_functions;

TEST(ServiceFunctions, TableOrderAndDisplayNames) {
    // Expected entry per table position: each doc starts with the call signature and a separator
    // line, then help text.
    struct Row {
        const char* name;
        const char* signature;  // the doc text begins with it; the help follows
        const char* display;
        bool sets_up_logging;
    };
    const Row rows[] = {
        {"msp_runtime", "msp_runtime()\n--\n\n", "MSP", true},
        {"config_runtime", "config_runtime()\n--\n\n", "CONFIG", false},
        {"observer_runtime", "observer_runtime()\n--\n\n", "Observer", true},
        {"gateway_runtime", "gateway_runtime()\n--\n\n", "GATEWAY", true},
        {"cli", "cli()\n--\n\n", "", false},
    };
    const auto& table = service_functions();
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(table[i].name, rows[i].name);
        const std::string_view doc = table[i].doc;
        EXPECT_TRUE(doc.starts_with(rows[i].signature)) << doc;
        EXPECT_GT(doc.size(), std::string_view(rows[i].signature).size());
        EXPECT_EQ(table[i].display, rows[i].display);
        EXPECT_EQ(table[i].sets_up_logging, rows[i].sets_up_logging);
        // Only the fifth entry, cli, has no main task.
        EXPECT_EQ(table[i].main_task == nullptr, i == 4);
    }
}

TEST(AddressTable, EntriesInIndexOrderWithTheirTexts) {
    struct Row {
        std::size_t index;
        const char* text;
        const char* grpc_target;
    };
    const Row rows[] = {
        {qel_api_utils::kObserverAddr, "[::1]:50060", "ipv6:[::1]:50060"},
        {qel_api_utils::kConfigAddr, "[::1]:50059", "ipv6:[::1]:50059"},
        {qel_api_utils::kMspAddr, "[::1]:50051", "ipv6:[::1]:50051"},
        {qel_api_utils::kGatewayAddr, "[::1]:50061", "ipv6:[::1]:50061"},
        {qel_api_utils::kNavAddr, "[::1]:50052", "ipv6:[::1]:50052"},
        {qel_api_utils::kVisAddr, "[::1]:50053", "ipv6:[::1]:50053"},
    };
    // Six addresses, each at the index its constant names.
    ASSERT_EQ(std::size(rows), qel_api_utils::ADDRS.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].text);
        EXPECT_EQ(rows[i].index, i);
        EXPECT_EQ(qel_api_utils::ADDRS[i].to_string(), rows[i].text);
        EXPECT_EQ(qel_api_utils::ADDRS[i].grpc_target(), rows[i].grpc_target);
    }
    // Index 0, the observer address, also renders as an http URI.
    EXPECT_EQ(qel_api_utils::ADDRS[0].uri(), "http://[::1]:50060");
}

qel_api_utils::runtime::MainTask must_not_start(qel_api_utils::Addrs,
                                                std::shared_ptr<qel_api_utils::runtime::StopRegistry>) {
    // Printing would add a line to stderr and break the death test's anchored regex, showing that
    // the task was started.
    std::fputs("main task started\n", stderr);
    co_return qel_api_utils::ok_result();
}

// Worker threads cannot get their stacks once the address space is full.
[[noreturn]] void run_with_no_room_for_threads() {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // Current mapped size plus 1 MiB: e.g. 5000 pages of 4096 bytes give 20480000 + 1048576 bytes,
    // leaving too little room to map new thread stacks.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1 << 20);
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    // An MSP entry with an empty doc, this task, and logging setup off.
    const qel_api_core::ServiceFunction function{"msp_runtime", "", "MSP", &must_not_start, false};
    auto result = qel_api_core::run_service(function, qel_api_utils::ADDRS);
    // Exit code 1 on success fails the EXPECT_EXIT, which wants code 0.
    if (result.ok()) std::exit(1);
    std::fprintf(stderr, "%s\n", result.error().text.c_str());
    std::exit(0);
}

TEST(ServiceFunctionsDeathTest, RuntimeThatCannotBeBuiltFailsBeforeTheService) {
#ifdef QEL_SANITIZED
    GTEST_SKIP() << "fills the address space, and the sanitizer runtime reserves far more of it than the limit";
#endif
    // The text must be the runtime creation failure alone, with nothing printed by the task.
    EXPECT_EXIT(run_with_no_room_for_threads(), testing::ExitedWithCode(0),
                R"(^Failed to create runtime Resource temporarily unavailable \(os error 11\)
$)");
}

}  // namespace
