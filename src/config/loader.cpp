/*
 * Finds config.toml by walking up from a directory, lays it over the model's built-in
 * configuration, and reads the result back into a Config. Any file or read failure falls back to
 * the whole built-in configuration, together with a text describing the failure. load_config logs
 * that text, while load_config_unlogged leaves it to the caller.
 */
#include "config/loader.hpp"

#include <system_error>

#include "config/defaults_layer.hpp"
#include "config/detail/toml_layer.hpp"
#include "config/records/reader.hpp"
#include "utils/log/log.hpp"

namespace qel_api_config::loader {

namespace fs = std::filesystem;

std::optional<fs::path> find_config_file(const fs::path& start_dir) {
    if (start_dir.empty()) return std::nullopt;
    fs::path dir = start_dir;
    for (;;) {
        fs::path candidate = dir / "config.toml";
        std::error_code ec;  // a stat failure counts as "no file here"
        if (fs::is_regular_file(candidate, ec)) return candidate;
        fs::path parent = dir.parent_path();
        // For example, from /a/b it tries /a/b/config.toml, /a/config.toml and /config.toml. It
        // then stops, because the root has no relative path.
        if (!dir.has_relative_path() || parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

LoadOutcome load_config_from(const fs::path& start_dir, std::optional<DroneModel> model) {
    const qel::config::Config& builtin = defaults::config(model.value_or(DroneModel::default_));
    auto fallback = [&](std::string description) {
        return LoadOutcome{builtin, std::move(description)};
    };

    // Every field of the built-in record starts the tree, and the file's tree is merged over it.
    // With no file found, the tree is the built-in record alone.
    Value merged = to_defaults_layer(builtin);
    records::ReadContext context;
    if (auto file = find_config_file(start_dir)) {
        context.file_path = file->string();
        auto layer = detail::read_toml_file(*file);
        if (!layer.ok()) return fallback(std::move(layer).error().text);
        // The file's top-level keys are the profile's keys directly.
        merged = merge(std::move(merged), std::move(*layer));
    }

    auto read = records::read_config_struct<qel::config::Config>(merged);
    // The merged tree can fail to read when a file value has the wrong kind, such as a date where
    // text was wanted. context adds the file path to the description.
    if (!read.ok()) return fallback(records::describe(read.error(), context));
    return LoadOutcome{std::move(*read), std::nullopt};
}

void log_load_warning(const std::string& description) {
    QEL_WARN("qel_api_config::loader", "Ошибка загрузки конфигурации: {}", description);
}

LoadOutcome load_config_unlogged(std::optional<DroneModel> model) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd.clear();  // unknown working directory: no file
    return load_config_from(cwd, model);
}

qel::config::Config load_config(std::optional<DroneModel> model) {
    LoadOutcome outcome = load_config_unlogged(model);
    if (outcome.warning) log_load_warning(*outcome.warning);
    return std::move(outcome.config);
}

}  // namespace qel_api_config::loader
