#pragma once
// The daemon's log target. The reply finder runs inside the daemon's
// exchanges and logs under it too.

namespace qel_api_msp::detail {

inline constexpr const char* kDaemonLogTarget = "qel_api_msp::daemon";

}  // namespace qel_api_msp::detail
