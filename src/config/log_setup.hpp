#pragma once
// The first configuration load of a process, the one its log output is set
// up from.

#include "qel/config.pb.h"

namespace qel_api_config {

// Loads the configuration without a drone model and sets the log output up
// from its logger section (when it has one). A warning of this load is
// written once the log output exists, so an unusable config.toml never goes
// unreported because the load came before the logger.
qel::config::Config load_config_and_set_up_log();

// The same set-up for a service that wants only the log output: the
// configuration itself is dropped. Never fails; the first set-up in a
// process wins.
void init_logger_from_config();

}  // namespace qel_api_config
