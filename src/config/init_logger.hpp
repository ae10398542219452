#pragma once
// Sets the log output up from the configuration: the level text of its
// logger section. Never fails; the first set-up in a process wins.

namespace qel_api_config {

void init_logger_from_config();

}  // namespace qel_api_config
