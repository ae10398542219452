#pragma once
// The binary protobuf codec of every schema record, driven by the records'
// descriptors. It is ours rather than libprotobuf's because the system fixes
// what libprotobuf does differently: exact decode-error texts naming every
// record and field the error passed through, unknown fields dropped, wrong
// wire types refused, -0.0 never written, strict UTF-8.
//
// Stateless; safe to call from any thread on records owned by the caller.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qel_api_proto::wire {

// Exact number of bytes encode() produces for the record.
std::size_t encoded_len(const google::protobuf::Message& message);

// Appends the encoding to `out`: fields in ascending number, scalars only when
// not their default (a float or double equal to 0.0, including -0.0, is left
// out; NaN is written), present messages always (empty ones as key + length 0),
// numeric lists packed. A record with every field at its default is zero bytes.
void encode_to(const google::protobuf::Message& message, std::string& out);
std::string encode(const google::protobuf::Message& message);

// Reads `bytes` into `out` on top of what it holds: scalars take the last
// value, bytes are replaced, lists append, message fields merge.
// On failure the error is Internal with the text
// "failed to decode Protobuf message: " + "Record.field: " per level
// (innermost first) + the description; `out` is then left partly filled.
qel_api_utils::Result<void> merge(std::string_view bytes, google::protobuf::Message& out);

// Clears `out`, then merges `bytes` into it.
qel_api_utils::Result<void> decode(std::string_view bytes, google::protobuf::Message& out);

}  // namespace qel_api_proto::wire
