#pragma once
// Loading the configuration a process works with: the built-in configuration
// of a drone model with config.toml (found from the working directory
// upwards) laid over it key by key. Loading never fails: when the file cannot
// be used, the model's built-in configuration is used whole and one warning
// says why. The file is read anew on every call; callable from any thread
// (blocking file-system work on the calling thread).

#include <filesystem>
#include <optional>
#include <string>

#include "config/defaults.hpp"
#include "qel/config.pb.h"

namespace qel_api_config::loader {

using defaults::DroneModel;

struct LoadOutcome {
    qel::config::Config config;
    // Why config.toml was set aside, when it was.
    std::optional<std::string> warning;
};

// The load with its warning logged (target qel_api_config::loader).
qel::config::Config load_config(std::optional<DroneModel> model);

// The same load, logging nothing: the warning is handed back instead, for
// callers that install the logger from this very load and write the warning
// once the logger exists.
LoadOutcome load_config_unlogged(std::optional<DroneModel> model);

// The load with the file search starting at `start_dir` (an empty path: no
// directory, so no file). Logs nothing.
LoadOutcome load_config_from(const std::filesystem::path& start_dir, std::optional<DroneModel> model);

// The nearest regular file (symbolic links followed) named config.toml in
// `start_dir` or one of its ancestors.
std::optional<std::filesystem::path> find_config_file(const std::filesystem::path& start_dir);

// Writes the loader's warning line.
void log_load_warning(const std::string& description);

}  // namespace qel_api_config::loader
