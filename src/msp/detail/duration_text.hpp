#pragma once
// Durations in the daemon's log lines: a decimal number with a unit suffix,
// e.g. "1.234567ms", "850µs", "2.5s", "120ns".

#include <chrono>
#include <string>

namespace qel_api_msp::detail {

std::string duration_text(std::chrono::nanoseconds d);

}  // namespace qel_api_msp::detail
