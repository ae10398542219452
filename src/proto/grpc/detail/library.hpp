#pragma once

namespace qel_api_proto::grpc::detail {

// Takes one process-wide reference on the gRPC library that is never given
// back. Without it, destroying the last gRPC object (a service's server at
// the end of its run) tears the library down, which joins gRPC's executor
// threads and can stall for seconds while one sits out its poll timeout.
// Idempotent and thread-safe.
void hold_grpc_library();

}  // namespace qel_api_proto::grpc::detail
