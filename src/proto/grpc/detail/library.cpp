/*
 * Calls grpc_init exactly once per process; the static once_flag makes repeat or concurrent calls
 * no-ops.
 */
#include "proto/grpc/detail/library.hpp"

#include <grpc/grpc.h>

#include <mutex>

namespace qel_api_proto::grpc::detail {

void hold_grpc_library() {
    static std::once_flag once;
    std::call_once(once, [] { grpc_init(); });
}

}  // namespace qel_api_proto::grpc::detail
