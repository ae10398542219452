// gRPC core and protobuf write their own diagnostics to stderr in their own
// format unless told otherwise; both are sent through the facade instead, so
// the filter's caps on their targets hold.

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <mutex>
#include <string>

#include "config/logger.hpp"

namespace qel_api_config::logger {

namespace {

using qel_api_utils::log::Level;

void from_grpc(gpr_log_func_args* args) {
    Level level = Level::Error;
    switch (args->severity) {
        case GPR_LOG_SEVERITY_DEBUG: level = Level::Debug; break;
        case GPR_LOG_SEVERITY_INFO: level = Level::Info; break;
        case GPR_LOG_SEVERITY_ERROR: level = Level::Error; break;
    }
    QEL_LOG(level, kGrpcLibraryTarget, "{}", args->message ? args->message : "");
}

void from_protobuf(google::protobuf::LogLevel severity, const char* /*file*/, int /*line*/, const std::string& message) {
    Level level = Level::Error;
    switch (severity) {
        case google::protobuf::LOGLEVEL_INFO: level = Level::Info; break;
        case google::protobuf::LOGLEVEL_WARNING: level = Level::Warn; break;
        default: level = Level::Error; break;
    }
    QEL_LOG(level, kProtobufLibraryTarget, "{}", message);
}

}  // namespace

void route_library_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        gpr_set_log_function(from_grpc);
        // The cap on the gRPC target lets errors through at most; asking gRPC
        // for less saves it formatting lines that would be dropped.
        gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
        google::protobuf::SetLogHandler(from_protobuf);
    });
}

}  // namespace qel_api_config::logger
