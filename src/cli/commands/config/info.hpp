#pragma once
// `config info FIELD`: a field's description, its built-in default value and
// its config.toml line, or a section's sub-fields.

#include <string>
#include <string_view>

#include "cli/descriptor.hpp"
#include "utils/result.hpp"

namespace qel_api_cli::commands::config::info {

// Appends the description of the field at the dotted path `field` to `out`,
// or a warning when the tree has no such field (not an error). Fails, with
// nothing appended, when the default configuration has no value at a path
// the tree holds (a path through a list).
qel_api_utils::Result<void> execute(const ConfigNode& root, std::string_view field, std::string& out);

}  // namespace qel_api_cli::commands::config::info
