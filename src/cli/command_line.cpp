/*
 * Decodes the words of a command line into either a ConfigCommand or a ParserExit that holds the
 * stream, status and text to print. parse builds a Parser and runs it once. run walks the words
 * down the command tree, keeping path_ as the names read so far and taking at most one FIELD. The
 * private helpers turn help requests and mistakes into screens rendered against path_, coloured
 * only when the chosen stream is a terminal.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <optional>

#include "cli/detail/command_tree.hpp"
#include "cli/detail/screens.hpp"

namespace qel_api_cli {

using detail::CommandNode;
using detail::CommandPath;
using detail::MessagePiece;
using detail::Positional;

namespace {

// Help that was asked for goes to stdout with status 0; every misuse goes to stderr with status 2.
constexpr int kHelpStatus = 0;
constexpr int kUsageStatus = 2;

bool is_help_flag(std::string_view word) { return word == "-h" || word == "--help"; }

// Linear search in tree order; null when no subcommand has that name.
const CommandNode* find_subcommand(const CommandNode& node, std::string_view name) {
    const auto found = std::find_if(node.subcommands.begin(), node.subcommands.end(),
                                    [&](const CommandNode* sub) { return sub->name == name; });
    return found == node.subcommands.end() ? nullptr : *found;
}

// Reads words left to right against the command tree. Help and version act
// where they appear; "--" makes every later word a value.
class Parser {
public:
    // words_ is a span, so the caller's words must outlive the parser; words[0] is the program
    // name, and "qel-api" stands in when there are no words.
    Parser(std::span<const std::string> words, Terminals terminals)
        : words_(words), terminals_(terminals), path_{words.empty() ? "qel-api" : std::string_view(words[0])} {}

    ParseOutcome run() {
        const CommandNode* node = &detail::root_command();
        // A bare program name is treated as a misuse: the root's help goes to stderr with status
        // 2.
        if (words_.size() <= 1) return help(*node, Stream::Stderr, kUsageStatus);
        std::optional<std::string> field;
        bool values_only = false;
        for (std::size_t i = 1; i < words_.size(); ++i) {
            const std::string_view word = words_[i];
            // Once "--" is seen, flags are no longer recognised, so a second "--" or "-h" is read
            // as a value.
            if (!values_only) {
                if (word == "--") {
                    values_only = true;
                    continue;
                }
                if (is_help_flag(word)) return help(*node, Stream::Stdout, kHelpStatus);
                // Only nodes marked has_version accept -V; elsewhere it falls through to the
                // unexpected-dash check below.
                if (node->has_version && (word == "-V" || word == "--version")) {
                    return ParserExit{Stream::Stdout, kHelpStatus, detail::version_line(path_[0])};
                }
                // A lone "-" is not a flag, so it goes on as a subcommand name or field value.
                if (word.size() > 1 && word[0] == '-') return unexpected(*node, word);
            }
            if (!node->subcommands.empty()) {
                if (values_only) return unexpected(*node, word);
                // "help" is matched before the ordinary lookup, so its remaining words are read as
                // names to look up rather than as flags.
                if (word == "help") return help_subcommand(*node, i + 1);
                const CommandNode* sub = find_subcommand(*node, word);
                if (!sub) {
                    const MessagePiece message[] = {{"unrecognized subcommand '"}, {word, MessagePiece::Invalid},
                                                    {"'"}};
                    return error(*node, message);
                }
                node = sub;
                path_.push_back(sub->name);
                // A command that needs a subcommand and got nothing after it shows its help.
                if (i + 1 == words_.size() && !node->subcommands.empty()) {
                    return help(*node, Stream::Stderr, kUsageStatus);
                }
                continue;
            }
            // Only the first positional word becomes the field; a second one falls through to
            // unexpected.
            if (node->positional == Positional::Field && !field) {
                field = std::string(word);
                continue;
            }
            return unexpected(*node, word);
        }

        // Reached when the words end on a node that still needs a subcommand, e.g. "qel-api config
        // --", where "--" kept the check above from firing.
        if (!node->subcommands.empty()) return missing_subcommand(*node);
        if (node->positional == Positional::Field) {
            if (!field) {
                const MessagePiece message[] = {{"the following required arguments were not provided:\n  "},
                                                {"<FIELD>", MessagePiece::Placeholder}};
                return error(*node, message);
            }
            return ConfigCommand{ConfigCommand::Info{std::move(*field)}};
        }
        // A leaf with no FIELD positional decodes as the list command.
        return ConfigCommand{ConfigCommand::List{}};
    }

private:
    // "help [COMMAND]..." below `node`: the help of the command the names lead to.
    ParseOutcome help_subcommand(const CommandNode& node, std::size_t first) {
        // The node must have a subcommand named "help"; it is looked up and used without a null
        // check.
        const CommandNode& help_node = *find_subcommand(node, "help");
        CommandPath help_path = path_;
        help_path.push_back(help_node.name);

        // Starting at node means a bare "help" shows node's own help.
        const CommandNode* target = &node;
        for (std::size_t i = first; i < words_.size(); ++i) {
            const std::string_view word = words_[i];
            const CommandNode* sub = is_help_flag(word) ? nullptr : find_subcommand(*target, word);
            if (!sub) {
                // Failures are reported against "... help", not against the names walked so far.
                path_ = std::move(help_path);
                if (is_help_flag(word)) return help(help_node, Stream::Stdout, kHelpStatus);
                const MessagePiece message[] = {{"unrecognized subcommand '"}, {word, MessagePiece::Invalid}, {"'"}};
                return error(help_node, message);
            }
            target = sub;
            path_.push_back(sub->name);
        }
        return help(*target, Stream::Stdout, kHelpStatus);
    }

    ParseOutcome missing_subcommand(const CommandNode& node) {
        std::string command;
        // Joins the path with spaces, e.g. {"qel-api", "config"} gives "qel-api config".
        for (const std::string_view word : path_) command += (command.empty() ? "" : " ") + std::string(word);
        std::vector<MessagePiece> message{{"'"}, {command, MessagePiece::Valid},
                                          {"' requires a subcommand but one was not provided\n  [subcommands: "}};
        for (std::size_t i = 0; i < node.subcommands.size(); ++i) {
            if (i != 0) message.push_back({", "});
            message.push_back({node.subcommands[i]->name, MessagePiece::Valid});
        }
        message.push_back({"]"});
        return error(node, message);
    }

    ParseOutcome unexpected(const CommandNode& node, std::string_view word) {
        const MessagePiece message[] = {{"unexpected argument '"}, {word, MessagePiece::Invalid}, {"' found"}};
        return error(node, message);
    }

    ParseOutcome help(const CommandNode& node, Stream stream, int status) {
        return ParserExit{stream, status, detail::help_screen(path_, node, colour(stream))};
    }

    // Every error goes to stderr with status 2, whatever the message.
    ParseOutcome error(const CommandNode& node, std::span<const MessagePiece> message) {
        return ParserExit{Stream::Stderr, kUsageStatus,
                          detail::error_report(path_, node, message, colour(Stream::Stderr))};
    }

    bool colour(Stream stream) const {
        return stream == Stream::Stdout ? terminals_.stdout_is_tty : terminals_.stderr_is_tty;
    }

    std::span<const std::string> words_;
    Terminals terminals_;
    CommandPath path_;  // the program name and the subcommands read so far
};

}  // namespace

ParseOutcome parse(std::span<const std::string> words, Terminals terminals) {
    return Parser(words, terminals).run();
}

}  // namespace qel_api_cli
