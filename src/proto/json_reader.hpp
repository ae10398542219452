#pragma once
// Reading request records from JSON bodies, as the gateway takes them: the
// body is an object keyed by the declared field names (exact, case-sensitive;
// unknown keys skipped with their values; a key given twice refused; missing
// fields at their defaults), or an array of the field values in declaration
// order. Nested messages take null for absent. Texts and positions of faults
// are those the gateway answers with.
//
// Supported field kinds: uint32, int32, float, string, repeated uint32/int32
// and singular messages of these; that covers every request record the
// gateway reads. Stateless; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qel_api_proto::json {

struct JsonReadError {
    // Syntax: the body is not JSON text (answered 400). Data: JSON of the
    // wrong shape for the record (answered 422): the messages beginning
    // "duplicate field", "invalid type" or "invalid value".
    enum class Kind { Syntax, Data };

    Kind kind = Kind::Syntax;
    // Display form of where the fault arose: "config.x", "rc_channels[2]",
    // "[1].x", "config.?"; empty when the chain holds no key or index step.
    std::string path;
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    // "<path>: <message> at line L column C" (the path part only when not empty).
    std::string text() const;
};

using JsonReadResult = qel_api_utils::BasicResult<void, JsonReadError>;

// Clears `out` and fills it from the whole of `body`: one JSON value and
// nothing after it but whitespace. On a fault `out` holds a partial record.
JsonReadResult read_request(std::string_view body, google::protobuf::Message& out);

}  // namespace qel_api_proto::json
