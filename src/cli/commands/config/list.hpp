#pragma once
// `config list`: the configuration tree drawn with box-drawing branches.

#include <cstdint>
#include <string>

#include "cli/descriptor.hpp"

namespace qel_api_cli::commands::config::list {

// Appends the lines of `node`'s children to `out`, each under `prefix`; at
// depth 1 the line "config" comes first.
void write_tree(const ConfigNode& node, std::uint8_t depth, std::string prefix, std::string& out);

}  // namespace qel_api_cli::commands::config::list
