/*
 * Copies a received gRPC buffer's slices into one contiguous string, and builds the OutOfRange
 * refusal for a message over a size limit.
 */
#include "rpc/detail/byte_buffer.hpp"

#include <grpcpp/support/byte_buffer.h>

#include <vector>

#include <fmt/format.h>

namespace qel_api_rpc::detail {

std::string flatten(const ::grpc::ByteBuffer& buffer) {
    std::string out;
    std::vector<::grpc::Slice> slices;
    // An invalid or unreadable buffer yields the empty string, the same as a buffer with no bytes.
    if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
    out.reserve(buffer.Length());
    for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return out;
}

qel_api_utils::Error message_too_large(std::size_t found, std::size_t limit) {
    return qel_api_utils::Error::out_of_range(fmt::format(
        "Error, decoded message length too large: found {} bytes, the limit is: {} bytes", found, limit));
}

}  // namespace qel_api_rpc::detail
