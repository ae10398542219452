#include "config/init_logger.hpp"

#include "config/loader.hpp"
#include "config/logger.hpp"
#include "utils/log/log.hpp"

namespace qel_api_config {

void init_logger_from_config() {
    const bool had_logger = qel_api_utils::log::installed();
    auto outcome = loader::load_config_reporting(std::nullopt);
    if (outcome.config.has_logger()) logger::init_logger(outcome.config.logger().log_level());
    // The loader's warning about config.toml was written before any sink
    // existed, so it went nowhere; write it now that one does.
    if (!had_logger && outcome.warning) loader::log_load_warning(*outcome.warning);
}

}  // namespace qel_api_config
