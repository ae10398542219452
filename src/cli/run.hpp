#pragma once
// The utility's entry: parse the words, run the command, write the output.
// Runs on the caller's thread; touches only the standard streams.

#include <span>
#include <string>
#include <variant>

#include "utils/result.hpp"

namespace qel_api_cli {

// Help, the version and malformed command lines end the process with this
// status once their text is written; only the caller may end it, after
// flushing whatever it buffers itself.
struct EndProcess {
    int status;
};

// The command's own result, or the end of the process.
using RunOutcome = std::variant<qel_api_utils::Result<void>, EndProcess>;

// `words` starts with the program name ("qel-api"). A command's output goes
// to standard output whole, and only when the command succeeded; the
// parser's text goes to the stream it names, coloured when that stream is a
// terminal.
RunOutcome run(std::span<const std::string> words);

}  // namespace qel_api_cli
