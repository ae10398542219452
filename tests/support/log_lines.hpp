#pragma once
// Log lines of one target, for tests that check what a component logged.

#include <string>
#include <string_view>
#include <vector>

#include "support/recording_sink.hpp"

namespace qel_test_support {

// The messages logged under `target` since the last call; every line
// recorded so far is forgotten.
inline std::vector<std::string> take_log_lines(std::string_view target) {
    auto& sink = qel_test_support::RecordingSink::installed();
    std::vector<std::string> out;
    for (const auto& line : sink.lines()) {
        if (line.target == target) out.push_back(line.message);
    }
    sink.clear();
    return out;
}

}  // namespace qel_test_support
