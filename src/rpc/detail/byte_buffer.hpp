#pragma once
// Message bytes as both ends of this system's gRPC calls handle them: the
// flat copy of a received buffer, the receive cap given to gRPC core, and the
// refusal of a message over this system's own limit.

#include <cstddef>
#include <string>

#include "utils/result.hpp"

namespace grpc {
class ByteBuffer;
}

namespace qel_api_rpc::detail {

// gRPC core's receive limit on every server and channel. It sits above this
// system's own 4 MiB limit, so that a message between the two reaches our
// check and its OutOfRange refusal; the cap still bounds what one peer can
// make us buffer.
inline constexpr int kCoreReceiveCap = 16 * 1024 * 1024;

// The buffer's bytes in one string; empty when the buffer holds none (or
// cannot be read).
std::string flatten(const ::grpc::ByteBuffer& buffer);

// OutOfRange "Error, decoded message length too large: found N bytes, the
// limit is: L bytes", for a message of `found` bytes over `limit`.
qel_api_utils::Error message_too_large(std::size_t found, std::size_t limit);

}  // namespace qel_api_rpc::detail
