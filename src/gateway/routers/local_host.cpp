/*
 * Parses loopback authorities by hand. is_loopback_authority tries "localhost", "[::1]" and "127."
 * as prefixes, then checks the rest with is_end_or_port or is_loopback_tail. is_foreign_host
 * applies it case-insensitively and treats an empty host as not foreign.
 */
#include "gateway/routers/local_host.hpp"

#include "utils/ascii.hpp"

namespace qel_api_gateway::routers {

namespace {

using qel_api_utils::ascii_equals_ignore_case;
using qel_api_utils::ascii_is_digit;

// Nothing more, or ":" and a port number.
bool is_end_or_port(std::string_view rest) {
    if (rest.empty()) return true;
    // The length bounds allow ':' plus one to five digits; ":" alone fails here, and ":99999"
    // passes this test but fails the 65535 check.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    unsigned port = 0;
    for (const char c : rest.substr(1)) {
        if (!ascii_is_digit(c)) return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port <= 65535;
}

// "a.b.c" with each part a decimal number 0..255, then the end or a port.
bool is_loopback_tail(std::string_view rest) {
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (rest.empty() || rest[0] != '.') return false;
            rest.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Each part takes at most three digits, so "127.0.0.1234" reads 123 and leaves "4", which
        // is_end_or_port refuses; leading zeros pass, "007" counting as 7.
        while (digits < rest.size() && digits < 3 && ascii_is_digit(rest[digits])) {
            value = value * 10 + static_cast<unsigned>(rest[digits] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        rest.remove_prefix(digits);
    }
    return is_end_or_port(rest);
}

bool starts_with(std::string_view text, std::string_view prefix, NameCase name_case) {
    if (text.size() < prefix.size()) return false;
    const std::string_view head = text.substr(0, prefix.size());
    return name_case == NameCase::Exact ? head == prefix : ascii_equals_ignore_case(head, prefix);
}

}  // namespace

bool is_loopback_authority(std::string_view authority, NameCase name_case) {
    constexpr std::string_view kLocalhost = "localhost";
    if (starts_with(authority, kLocalhost, name_case)) return is_end_or_port(authority.substr(kLocalhost.size()));
    constexpr std::string_view kIpv6 = "[::1]";
    // The IPv6 and IPv4 forms contain no letters, so they are compared byte for byte whatever
    // name_case says.
    if (authority.starts_with(kIpv6)) return is_end_or_port(authority.substr(kIpv6.size()));
    constexpr std::string_view kIpv4 = "127.";
    if (authority.starts_with(kIpv4)) return is_loopback_tail(authority.substr(kIpv4.size()));
    return false;
}

bool is_foreign_host(std::string_view host) {
    return !host.empty() && !is_loopback_authority(host, NameCase::AnyAscii);
}

}  // namespace qel_api_gateway::routers
