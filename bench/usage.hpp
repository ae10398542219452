#pragma once
// The benchmarks' command lines. A command line a benchmark does not take
// prints its usage instead of starting a run: on stdout with status 0 when
// the usage was asked for (--help, -h), else on stderr with status 2. A
// count of 0 or a port outside 1..65535 is such a command line: a run with
// no callers or on a port the number does not name measures nothing.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace qel_bench {

// The status to end with, after the usage has been printed where it belongs.
inline int usage(std::string_view text, int argc, char** argv) {
    const bool asked = argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h");
    std::fwrite(text.data(), 1, text.size(), asked ? stdout : stderr);
    return asked ? 0 : 2;
}

// A decimal number in min..max, digits only (no sign, no spaces).
inline std::optional<unsigned> number_in(std::string_view text, unsigned min, unsigned max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
    return value;
}

// A count: 1 or more.
inline std::optional<unsigned> count(std::string_view text) { return number_in(text, 1, 1'000'000'000); }

// A TCP port: 1..65535.
inline std::optional<std::uint16_t> port(std::string_view text) {
    const auto value = number_in(text, 1, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace qel_bench
