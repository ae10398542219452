#include "config/log_setup.hpp"

#include "config/loader.hpp"
#include "config/logger.hpp"
#include "utils/log/log.hpp"

namespace qel_api_config {

qel::config::Config load_config_and_set_up_log() {
    const bool had_logger = qel_api_utils::log::installed();
    auto loaded = loader::load_config_reporting(std::nullopt);  // logs only if a logger exists
    if (loaded.config.has_logger()) logger::init_logger(loaded.config.logger().log_level());
    if (!had_logger && loaded.warning) loader::log_load_warning(*loaded.warning);
    return std::move(loaded.config);
}

}  // namespace qel_api_config
