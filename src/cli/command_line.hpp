#pragma once
// The utility's command line: qel-api config list | qel-api config info
// FIELD, with -h/--help on every command, -V/--version on the root and a
// "help" subcommand wherever there are subcommands. Parsing never ends the
// process; it says what to run or what to print and with which status the
// process ends.

#include <span>
#include <string>
#include <variant>

#include "cli/command.hpp"

namespace qel_api_cli {

enum class Stream { Stdout, Stderr };

// A help screen, the version line or an error report, and the status the
// process ends with once it is written: 0 for help and version, 2 for a
// command line that names no command.
struct ParserExit {
    Stream stream;
    int status;
    std::string text;
};

// Whether each stream is a terminal: the parser colours only there.
struct Terminals {
    bool stdout_is_tty = false;
    bool stderr_is_tty = false;
};

using ParseOutcome = std::variant<ConfigCommand, ParserExit>;

// `words` starts with the program name, shown in usage lines and in the
// version line.
ParseOutcome parse(std::span<const std::string> words, Terminals terminals);

}  // namespace qel_api_cli
