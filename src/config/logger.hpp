#pragma once
// The process's one log sink: lines on standard error, filtered by a level
// text such as "info" or "info,qel_api_msp=trace/pattern".
//
// Three library targets are always capped at warn, whatever the configured
// text says:
//   "grpc"      gRPC core and its HTTP/2 transport (gpr_log is routed here);
//   "http"      the HTTP layer of the gateway;
//   "protobuf"  the message runtime the service layer sits on
//               (protobuf's own log handler is routed here).

#include <ctime>
#include <string>
#include <string_view>

#include "utils/log/log.hpp"

namespace qel_api_config::logger {

inline constexpr std::string_view kGrpcLibraryTarget = "grpc";
inline constexpr std::string_view kHttpTarget = "http";
inline constexpr std::string_view kProtobufLibraryTarget = "protobuf";

// Builds the filter from `level_text` and installs the sink once per process;
// a later call changes nothing and reports nothing. Pieces of the text that
// cannot be read are reported on standard error at once and skipped.
void init_logger(std::string_view level_text);

// Sends gRPC core's and protobuf's own log lines into the facade under the
// library targets (dropped, like every record, until a sink is installed).
// Idempotent; init_logger calls it too.
void route_library_logs();

// Appends one line for a record (coloured; stripping happens at the output).
void format_log_record(std::string& out, qel_api_utils::log::Level level, std::string_view message,
                       const std::tm& local_time);

}  // namespace qel_api_config::logger
