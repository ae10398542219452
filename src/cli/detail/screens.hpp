#pragma once
// The parser's texts: help screens, the version line and error reports,
// coloured or plain.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/detail/command_tree.hpp"

namespace qel_api_cli::detail {

// The words that lead to a command: the program name, then subcommand names.
using CommandPath = std::vector<std::string_view>;

// One piece of an error message: plain context, the offending word, a name
// the user may type instead, or a placeholder.
struct MessagePiece {
    std::string_view text;
    enum Kind { Plain, Invalid, Valid, Placeholder } kind = Plain;
};

std::string help_screen(const CommandPath& path, const CommandNode& node, bool colour);

std::string version_line(std::string_view program);

// "error: <message>", the command's usage line and a hint to --help.
std::string error_report(const CommandPath& path, const CommandNode& node, std::span<const MessagePiece> message,
                         bool colour);

}  // namespace qel_api_cli::detail
