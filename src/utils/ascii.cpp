/*
 * Locale-free ASCII text helpers built on the char ascii_lower; ascii_trim returns a view into the
 * caller's text, which must outlive that view.
 */
#include "utils/ascii.hpp"

namespace qel_api_utils {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string_view ascii_trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    // Empty or all-whitespace text yields an empty view.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    // For "  ab ": first=2, last=3, so substr(2, 2) gives "ab".
    return text.substr(first, last - first + 1);
}

}  // namespace qel_api_utils
