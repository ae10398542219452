#pragma once

namespace qel_api_rpc::detail {

// Takes, once per process and for good, one reference on the gRPC library
// and one on the completion queue that runs gRPC's callbacks:
// - without the library reference, destroying the last gRPC object (a
//   service's server at the end of its run) tears the library down, which
//   joins gRPC's executor threads and can stall for seconds while one sits
//   out its poll timeout;
// - the callback queue is shared by every server and channel and is shut
//   down when the last of them goes. When that last one is a channel whose
//   final reference a finished call drops inside its OnDone, the shut-down
//   runs on one of the queue's own threads, which then runs on into the
//   freed queue. Holding the queue for the process means it is never shut
//   down.
// Idempotent and thread-safe.
void hold_grpc_library();

}  // namespace qel_api_rpc::detail
