#include "config/log_setup.hpp"

#include "config/loader.hpp"
#include "config/logger.hpp"

namespace qel_api_config {

qel::config::Config load_config_and_set_up_log() {
    // The warning is held back until the log output exists, so it is written
    // exactly once whether or not a logger was installed before.
    auto loaded = loader::load_config_unlogged(std::nullopt);
    if (loaded.config.has_logger()) logger::init_logger(loaded.config.logger().log_level());
    if (loaded.warning) loader::log_load_warning(*loaded.warning);
    return std::move(loaded.config);
}

void init_logger_from_config() {
    (void)load_config_and_set_up_log();
}

}  // namespace qel_api_config
