#pragma once
// The fixed tree of commands with every text their screens show.

#include <span>
#include <string_view>

namespace qel_api_cli::detail {

enum class Positional {
    None,
    Field,     // <FIELD>: exactly one, required
    Commands,  // [COMMAND]...: the names the help subcommand explains
};

struct CommandNode {
    std::string_view name;
    std::string_view about;
    std::span<const CommandNode* const> subcommands;  // "help" last wherever there are any
    Positional positional = Positional::None;
    bool has_version = false;
    std::string_view after_help;  // printed below the help screen
};

// The package's version (pyproject.toml's, as the utility spells it).
extern const std::string_view kVersion;

// The root, "qel-api"; the other commands hang below it.
const CommandNode& root_command();

}  // namespace qel_api_cli::detail
