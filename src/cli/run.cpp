#include "cli/run.hpp"

#include <unistd.h>

#include <cstdio>

#include "cli/command_line.hpp"
#include "cli/commands/config/execute.hpp"

namespace qel_api_cli {

namespace {

// A reader that went away (`qel-api config list | head`) ends the output
// quietly: the interpreter ignores SIGPIPE, so the write fails and the rest
// is dropped.
void write_all(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

RunOutcome run(std::span<const std::string> words) {
    const Terminals terminals{::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};
    auto parsed = parse(words, terminals);
    if (auto* exit = std::get_if<ParserExit>(&parsed)) {
        write_all(exit->stream == Stream::Stdout ? stdout : stderr, exit->text);
        return EndProcess{exit->status};
    }
    std::string out;
    auto result = commands::config::execute(std::get<ConfigCommand>(parsed), out);
    if (result.ok()) write_all(stdout, out);
    return result;
}

}  // namespace qel_api_cli
