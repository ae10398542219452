#pragma once
// Runs one "config" command on a schema tree built for it.

#include <string>

#include "cli/command.hpp"
#include "utils/result.hpp"

namespace qel_api_cli::commands::config {

// Appends the command's output to `out`; fails with the schema tree's or the
// command's error text, having appended nothing.
qel_api_utils::Result<void> execute(const ConfigCommand& command, std::string& out);

}  // namespace qel_api_cli::commands::config
