#pragma once
// The commands a parsed command line names. The root has one subcommand,
// "config", so the command of "config" is all a command line decodes into.

#include <string>
#include <variant>

namespace qel_api_cli {

struct ConfigCommand {
    struct List {};            // config list
    struct Info {              // config info FIELD
        std::string field;
    };
    std::variant<List, Info> command;
};

}  // namespace qel_api_cli
