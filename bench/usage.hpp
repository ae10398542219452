#pragma once
// The benchmarks' command lines. A command line a benchmark does not take
// prints its usage instead of starting a run: on stdout with status 0 when
// the usage was asked for (--help, -h), else on stderr with status 2.

#include <cstdio>
#include <string_view>

namespace qel_bench {

// The status to end with, after the usage has been printed where it belongs.
inline int usage(std::string_view text, int argc, char** argv) {
    const bool asked = argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h");
    std::fwrite(text.data(), 1, text.size(), asked ? stdout : stderr);
    return asked ? 0 : 2;
}

// Whether `text` is a count or a port: decimal digits only.
inline bool is_number(std::string_view text) {
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace qel_bench
