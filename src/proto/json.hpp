#pragma once
// The JSON form of schema records, as the gateway answers and the command-line
// utility prints them: one member per field under its declared name, members
// in ascending byte order of the name, every field written (defaults too),
// floats widened to double, NaN and infinities as null, an absent message as
// null, a present one as an object even when empty, bytes as arrays of
// numbers. Writing never fails.

#include <string>

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace qel_api_proto::json {

std::string write(const google::protobuf::Message& message);

// Appends the JSON value of one field of `message`, as `write` shows it
// inside the message's object: an array for a repeated field, an object or
// null for a message field, the scalar otherwise.
void append_field(std::string& out, const google::protobuf::Message& message,
                  const google::protobuf::FieldDescriptor& field);

// Appends the text of one JSON number for a double: the shortest decimal that
// reads back as the same value, whole values with ".0", plain decimal from
// 1e-5 up to below 1e16 and exponent form outside that ("1e+16", "1.5e-7");
// "null" when not finite.
void append_number(std::string& out, double value);

// Appends a JSON string literal (quotes, escapes for '"', '\\' and control
// characters).
void append_string(std::string& out, std::string_view text);

}  // namespace qel_api_proto::json
