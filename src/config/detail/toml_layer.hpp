#pragma once
// The file layer: config.toml parsed with toml++ and turned into the value
// tree, every value tagged as coming from the file.

#include <filesystem>
#include <string>
#include <string_view>

#include "config/value.hpp"
#include "utils/result.hpp"

namespace qel_api_config::detail {

// Parses a TOML document. The error text names the position and ends with
// " in <path> TOML file".
qel_api_utils::Result<Value> parse_toml(std::string_view document, const std::string& path);

// Reads the file whole and parses it; a read failure gives the system's text.
qel_api_utils::Result<Value> read_toml_file(const std::filesystem::path& path);

}  // namespace qel_api_config::detail
