#pragma once
// Terminal colour codes, each a start and an end sequence. The commands'
// output carries them always; the parser's screens only on a terminal.

#include <string>
#include <string_view>

namespace qel_api_cli {

struct Style {
    std::string_view start;
    std::string_view end;
};

// The commands' styles.
inline constexpr Style kBoldGreen{"\x1b[1m\x1b[32m", "\x1b[39m\x1b[0m"};
inline constexpr Style kBoldCyan{"\x1b[1m\x1b[36m", "\x1b[39m\x1b[0m"};
inline constexpr Style kBoldRed{"\x1b[1m\x1b[31m", "\x1b[39m\x1b[0m"};
inline constexpr Style kDim{"\x1b[2m", "\x1b[0m"};
inline constexpr Style kRed{"\x1b[31m", "\x1b[39m"};
inline constexpr Style kGreen{"\x1b[32m", "\x1b[39m"};
inline constexpr Style kMagenta{"\x1b[35m", "\x1b[39m"};
inline constexpr Style kCyan{"\x1b[36m", "\x1b[39m"};

// The parser's styles.
inline constexpr Style kHeading{"\x1b[1m\x1b[92m", "\x1b[0m"};      // headings and "Usage:"
inline constexpr Style kErrorLabel{"\x1b[1m\x1b[91m", "\x1b[0m"};   // "error:"
inline constexpr Style kLiteral{"\x1b[1m\x1b[96m", "\x1b[0m"};      // command and option names, valid values
inline constexpr Style kPlaceholder{"\x1b[36m", "\x1b[0m"};         // <COMMAND>, <FIELD>
inline constexpr Style kInvalid{"\x1b[1m\x1b[33m", "\x1b[0m"};      // the offending word

inline void append_styled(std::string& out, Style style, std::string_view text) {
    out += style.start;
    out += text;
    out += style.end;
}

}  // namespace qel_api_cli
