/*
 * Defines the fixed command tree as static nodes linked through spans of pointers: qel-api holds
 * config and help, config holds list, info and help, and root_command hands out the root for the
 * parser to walk.
 */
#include "cli/detail/command_tree.hpp"

namespace qel_api_cli::detail {

const std::string_view kVersion = QEL_VERSION;

namespace {

constexpr std::span<const CommandNode* const> kNoCommands;

// One help node is shared by both command levels; its Commands positional takes the names it
// explains.
const CommandNode kHelp{"help", "Print this message or the help of the given subcommand(s)", kNoCommands,
                        Positional::Commands, false, ""};
const CommandNode kList{"list", "Вывод дерева доступных полей конфигурации", kNoCommands, Positional::None, false,
                        ""};
const CommandNode kInfo{"info", "Подробная информация о конкретном поле", kNoCommands, Positional::Field, false, ""};

// The array order is the order the help screen lists these commands in.
const CommandNode* const kConfigCommands[] = {&kList, &kInfo, &kHelp};
const CommandNode kConfig{"config", "Команда для чтения и получения информации конфигурации", kConfigCommands,
                          Positional::None, false, ""};

const CommandNode* const kRootCommands[] = {&kConfig, &kHelp};
const CommandNode kRoot{
    "qel-api",
    "Утилита командной строки QEL API",
    kRootCommands,
    Positional::None,
    true,
    "\nНачиная с версии 1.3.0 данный паттерн использования является основным. Команда `qel-api-core` временно "
    "сохранена для обратной совместимости и будет окончательно удалена в версии 1.4.0.\n",
};

}  // namespace

const CommandNode& root_command() { return kRoot; }

}  // namespace qel_api_cli::detail
