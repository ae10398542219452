#include "config/init_logger.hpp"

#include "config/logger.hpp"

namespace qel_api_config {

// The built-in configuration's level until the loader reads config.toml.
void init_logger_from_config() { logger::init_logger("info"); }

}  // namespace qel_api_config
