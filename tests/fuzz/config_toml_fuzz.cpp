// The configuration loader on an arbitrary config.toml.
//
// Input: the file's bytes, written to config.toml in a directory of its own.
// Properties: loading never throws; a file that does not parse as TOML is
// set aside with a warning; whenever there is a warning, the configuration
// is the built-in one whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "check.hpp"
#include "config/defaults.hpp"
#include "config/detail/toml_layer.hpp"
#include "config/loader.hpp"
#include "support/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qel_test_support::TempDir dir;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto file = dir.write("config.toml", text);

    const auto loaded = qel_api_config::loader::load_config_from(dir.path(), std::nullopt);
    if (!qel_api_config::detail::parse_toml(text, file.string()).ok()) QEL_FUZZ_CHECK(loaded.warning.has_value());
    if (loaded.warning) {
        QEL_FUZZ_CHECK(!loaded.warning->empty());
        const auto& builtin = qel_api_config::defaults::config(qel_api_config::defaults::DroneModel::default_);
        QEL_FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(loaded.config, builtin));
    }
    return 0;
}
