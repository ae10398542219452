/*
 * Drives qel_api_cli::parse with table rows and checks its two outcomes: a ParserExit, which
 * carries the stream, exit status and exact text for help, version and usage errors, or a decoded
 * ConfigCommand. Each row's arguments go through words_of, which puts the program name first as
 * parse expects. The last test checks that escape-sequence styling appears only when the Terminals
 * flag for the stream the text goes to is set.
 */
#include "cli/command_line.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qel_api_cli::ConfigCommand;
using qel_api_cli::ParserExit;
using qel_api_cli::Stream;
using qel_api_cli::Terminals;

// The whole root help as printed with no styling. The two blank lines before the closing paragraph
// are part of the expected text, so a change in spacing breaks every row that expects it.
const std::string kRootHelp =
    "Утилита командной строки QEL API\n"
    "\n"
    "Usage: qel-api <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  config  Команда для чтения и получения информации конфигурации\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n"
    "\n"
    "\n"
    "Начиная с версии 1.3.0 данный паттерн использования является основным. Команда `qel-api-core` временно "
    "сохранена для обратной совместимости и будет окончательно удалена в версии 1.4.0.\n";

// Config's help, printed by config -h, help config and config help, and on stderr when config gets
// no subcommand.
const std::string kConfigHelp =
    "Команда для чтения и получения информации конфигурации\n"
    "\n"
    "Usage: qel-api config <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  list  Вывод дерева доступных полей конфигурации\n"
    "  info  Подробная информация о конкретном поле\n"
    "  help  Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

const std::string kListHelp =
    "Вывод дерева доступных полей конфигурации\n"
    "\n"
    "Usage: qel-api config list\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

const std::string kInfoHelp =
    "Подробная информация о конкретном поле\n"
    "\n"
    "Usage: qel-api config info <FIELD>\n"
    "\n"
    "Arguments:\n"
    "  <FIELD>\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// The help of config's own help subcommand, reached by config help help or config help -h.
const std::string kHelpHelp =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: qel-api config help [COMMAND]...\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]...  Print help for the subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// The layout of every unstyled usage error. error_report("unexpected argument 'b' found", "qel-api
// config info <FIELD>") starts with error: and the message, then a blank line, the usage line,
// another blank line and the --help hint.
std::string error_report(const std::string& message, const std::string& usage) {
    return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// parse reads word 0 as the program, so {"config"} becomes {"qel-api", "config"}.
std::vector<std::string> words_of(const std::vector<std::string>& args) {
    std::vector<std::string> words{"qel-api"};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// The rows keep one rule: help and version go to stdout with status 0, and every error goes to
// stderr with status 2. A command that needs a subcommand but gets none prints its help on stderr,
// also with status 2.
TEST(CommandLine, HelpVersionAndErrorsEndTheProcess) {
    const struct {
        std::vector<std::string> args;
        Stream stream;
        int status;
        std::string text;
    } rows[] = {
        // Nothing after a command that needs a subcommand: its help, as a usage error.
        {{}, Stream::Stderr, 2, kRootHelp},
        {{"config"}, Stream::Stderr, 2, kConfigHelp},
        {{"-h"}, Stream::Stdout, 0, kRootHelp},
        {{"--help"}, Stream::Stdout, 0, kRootHelp},
        {{"help"}, Stream::Stdout, 0, kRootHelp},
        {{"help", "config"}, Stream::Stdout, 0, kConfigHelp},
        {{"config", "help"}, Stream::Stdout, 0, kConfigHelp},
        {{"config", "-h"}, Stream::Stdout, 0, kConfigHelp},
        {{"config", "list", "--help"}, Stream::Stdout, 0, kListHelp},
        {{"help", "config", "info"}, Stream::Stdout, 0, kInfoHelp},
        {{"config", "help", "info"}, Stream::Stdout, 0, kInfoHelp},
        // Help acts where it stands, before a missing or surplus FIELD is noticed.
        {{"config", "info", "-h"}, Stream::Stdout, 0, kInfoHelp},
        {{"config", "info", "a", "--help"}, Stream::Stdout, 0, kInfoHelp},
        {{"config", "help", "help"}, Stream::Stdout, 0, kHelpHelp},
        {{"config", "help", "-h"}, Stream::Stdout, 0, kHelpHelp},
        {{"-V"}, Stream::Stdout, 0, "qel-api 1.2.0-pre.2\n"},
        {{"--version", "config"}, Stream::Stdout, 0, "qel-api 1.2.0-pre.2\n"},
        {{"config", "-V"}, Stream::Stderr, 2, error_report("unexpected argument '-V' found", "qel-api config <COMMAND>")},
        {{"config", "list", "--version"}, Stream::Stderr, 2,
         error_report("unexpected argument '--version' found", "qel-api config list")},
        {{"config", "info"}, Stream::Stderr, 2,
         error_report("the following required arguments were not provided:\n  <FIELD>", "qel-api config info <FIELD>")},
        {{"config", "info", "a", "b"}, Stream::Stderr, 2,
         error_report("unexpected argument 'b' found", "qel-api config info <FIELD>")},
        {{"config", "info", "-x"}, Stream::Stderr, 2,
         error_report("unexpected argument '-x' found", "qel-api config info <FIELD>")},
        {{"config", "list", "extra"}, Stream::Stderr, 2,
         error_report("unexpected argument 'extra' found", "qel-api config list")},
        {{"python3"}, Stream::Stderr, 2, error_report("unrecognized subcommand 'python3'", "qel-api <COMMAND>")},
        {{"list"}, Stream::Stderr, 2, error_report("unrecognized subcommand 'list'", "qel-api <COMMAND>")},
        {{"config", "List"}, Stream::Stderr, 2,
         error_report("unrecognized subcommand 'List'", "qel-api config <COMMAND>")},
        {{"help", "nope"}, Stream::Stderr, 2, error_report("unrecognized subcommand 'nope'", "qel-api help [COMMAND]...")},
        {{"--verbose"}, Stream::Stderr, 2, error_report("unexpected argument '--verbose' found", "qel-api <COMMAND>")},
        {{"--", "config"}, Stream::Stderr, 2, error_report("unexpected argument 'config' found", "qel-api <COMMAND>")},
        {{"config", "--"}, Stream::Stderr, 2,
         error_report("'qel-api config' requires a subcommand but one was not provided\n  [subcommands: list, info, help]",
                      "qel-api config <COMMAND>")},
    };
    for (const auto& row : rows) {
        std::string name;
        // The trace joins the arguments, each followed by a space, so the row with no arguments
        // traces as the empty string.
        for (const auto& a : row.args) name += a + " ";
        SCOPED_TRACE(name);
        const auto words = words_of(row.args);
        // The expected texts carry no escape sequences, so these rows rely on a default Terminals
        // producing unstyled output.
        const auto outcome = qel_api_cli::parse(words, Terminals{});
        const auto* exit = std::get_if<ParserExit>(&outcome);
        // ASSERT rather than EXPECT: a row that decoded into a command ends the test here instead
        // of dereferencing a null pointer below.
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->stream, row.stream);
        EXPECT_EQ(exit->status, row.status);
        EXPECT_EQ(exit->text, row.text);
    }
}

// In these rows parse yields a command. The empty word, a lone dash and help are all taken as
// FIELD, and after -- even --help is a FIELD. list with a trailing -- is still list.
TEST(CommandLine, CommandsDecode) {
    const struct {
        std::vector<std::string> args;
        bool list;
        std::string field;
    } rows[] = {
        {{"config", "list"}, true},
        {{"config", "info", "msp.port"}, false, "msp.port"},
        {{"config", "info", ""}, false, ""},
        {{"config", "info", "-"}, false, "-"},
        // After "--" a word that looks like an option is the FIELD.
        {{"config", "info", "--", "-x"}, false, "-x"},
        {{"config", "info", "--", "--help"}, false, "--help"},
        {{"config", "info", "help"}, false, "help"},
        {{"config", "list", "--"}, true},
    };
    for (const auto& row : rows) {
        // Every row has arguments, so back() names the row by its last word.
        SCOPED_TRACE(row.args.back());
        const auto words = words_of(row.args);
        const auto outcome = qel_api_cli::parse(words, Terminals{});
        const auto* command = std::get_if<ConfigCommand>(&outcome);
        ASSERT_NE(command, nullptr);
        if (row.list) {
            // List carries nothing to check beyond its alternative.
            EXPECT_TRUE(std::holds_alternative<ConfigCommand::List>(command->command));
        } else {
            const auto* info = std::get_if<ConfigCommand::Info>(&command->command);
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->field, row.field);
        }
    }
}

// The first Terminals flag goes with stdout and the second with stderr. Help goes to stdout, so it
// is styled only when the first flag is set; errors go to stderr, so they are styled only when the
// second is. Version text stays plain even with both set.
TEST(CommandLine, ColoursOnlyOnTheTerminalTheTextGoesTo) {
    const std::string coloured_list_help =
        "Вывод дерева доступных полей конфигурации\n"
        "\n"
        "\x1b[1m\x1b[92mUsage:\x1b[0m \x1b[1m\x1b[96mqel-api config list\x1b[0m\n"
        "\n"
        "\x1b[1m\x1b[92mOptions:\x1b[0m\n"
        "  \x1b[1m\x1b[96m-h\x1b[0m, \x1b[1m\x1b[96m--help\x1b[0m  Print help\n";
    const std::string coloured_error =
        "\x1b[1m\x1b[91merror:\x1b[0m unrecognized subcommand '\x1b[1m\x1b[33mnope\x1b[0m'\n"
        "\n"
        "\x1b[1m\x1b[92mUsage:\x1b[0m \x1b[1m\x1b[96mqel-api config\x1b[0m \x1b[36m<COMMAND>\x1b[0m\n"
        "\n"
        "For more information, try '\x1b[1m\x1b[96m--help\x1b[0m'.\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        Terminals terminals;
        std::string text;
    } rows[] = {
        {"help on a terminal", {"config", "list", "-h"}, {true, false}, coloured_list_help},
        {"help, only stderr a terminal", {"config", "list", "-h"}, {false, true}, kListHelp},
        {"error on a terminal", {"config", "nope"}, {false, true}, coloured_error},
        {"error, only stdout a terminal", {"config", "nope"}, {true, false},
         error_report("unrecognized subcommand 'nope'", "qel-api config <COMMAND>")},
        {"version is never coloured", {"-V"}, {true, true}, "qel-api 1.2.0-pre.2\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto words = words_of(row.args);
        const auto outcome = qel_api_cli::parse(words, row.terminals);
        const auto* exit = std::get_if<ParserExit>(&outcome);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->text, row.text);
    }
    // The root help on a terminal: the placeholder and the section headings styled too.
    const auto words = words_of({"--help"});
    // {true, true} marks both streams as terminals.
    const auto text = std::get<ParserExit>(qel_api_cli::parse(words, {true, true})).text;
    EXPECT_NE(text.find("\x1b[1m\x1b[92mUsage:\x1b[0m \x1b[1m\x1b[96mqel-api\x1b[0m \x1b[36m<COMMAND>\x1b[0m\n"),
              std::string::npos);
    EXPECT_NE(text.find("\x1b[1m\x1b[92mCommands:\x1b[0m\n  \x1b[1m\x1b[96mconfig\x1b[0m  Команда"), std::string::npos);
    EXPECT_NE(text.find("\x1b[1m\x1b[96m-V\x1b[0m, \x1b[1m\x1b[96m--version\x1b[0m  Print version\n"),
              std::string::npos);
}

}  // namespace
