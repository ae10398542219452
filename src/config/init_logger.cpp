/*
 * Runs the load and log set-up, discarding the configuration it returns.
 */
#include "config/init_logger.hpp"

#include "config/log_setup.hpp"

namespace qel_api_config {

void init_logger_from_config() { (void)load_config_and_set_up_log(); }

}  // namespace qel_api_config
