/*
 * Formats a duration in the largest unit it reaches (s, ms or µs), with trailing zeros of the
 * fraction trimmed, or in whole nanoseconds below one microsecond.
 */
#include "msp/detail/duration_text.hpp"

#include <fmt/format.h>

namespace qel_api_msp::detail {

std::string duration_text(std::chrono::nanoseconds d) {
    struct Unit {
        long long nanos;
        int digits;  // decimals of the fraction at full precision
        const char* suffix;
    };
    static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
    // A negative duration is clamped to zero and prints as "0ns".
    long long n = d.count() < 0 ? 0 : d.count();
    for (const auto& u : kUnits) {
        if (n < u.nanos) continue;
        long long whole = n / u.nanos;
        long long frac = n % u.nanos;
        if (frac == 0) return fmt::format("{}{}", whole, u.suffix);
        // Zero-padding to the unit's digits keeps leading zeros: 1'050'000 ns gives frac 50000,
        // then "050000", trimmed to "05", so the result is "1.05ms".
        std::string digits = fmt::format("{:0{}}", frac, u.digits);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        return fmt::format("{}.{}{}", whole, digits, u.suffix);
    }
    return fmt::format("{}ns", n);
}

}  // namespace qel_api_msp::detail
