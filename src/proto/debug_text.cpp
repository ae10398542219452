/*
 * Renders a flat protobuf message as a multi-line debug text by walking its descriptor's fields in
 * declaration order and reading each value through reflection. Integers go through fmt, floating
 * point through the JSON number writer, and strings through the debug quoting of status_text.
 */
#include "proto/debug_text.hpp"

#include <cassert>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/json.hpp"
#include "proto/status_text.hpp"
#include "proto/record_name.hpp"

namespace qel_api_proto {

using google::protobuf::FieldDescriptor;

std::string debug_text(const google::protobuf::Message& message) {
    const auto& d = *message.GetDescriptor();
    const auto& r = *message.GetReflection();
    std::string out = record_name(d) + " {\n";
    for (int i = 0; i < d.field_count(); ++i) {
        const FieldDescriptor& f = *d.field(i);
        // Only singular scalar fields are written; the assertion states this precondition for
        // every field.
        assert(!f.is_repeated() && f.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE);
        out += "    ";
        out += f.name();
        out += ": ";
        switch (f.cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32: out += fmt::to_string(r.GetInt32(message, &f)); break;
            case FieldDescriptor::CPPTYPE_UINT32: out += fmt::to_string(r.GetUInt32(message, &f)); break;
            case FieldDescriptor::CPPTYPE_INT64: out += fmt::to_string(r.GetInt64(message, &f)); break;
            case FieldDescriptor::CPPTYPE_UINT64: out += fmt::to_string(r.GetUInt64(message, &f)); break;
            case FieldDescriptor::CPPTYPE_BOOL: out += r.GetBool(message, &f) ? "true" : "false"; break;
            case FieldDescriptor::CPPTYPE_FLOAT:
                // A float is widened to double so it shares the number formatting used for
                // doubles.
                json::append_number(out, static_cast<double>(r.GetFloat(message, &f)));
                break;
            case FieldDescriptor::CPPTYPE_DOUBLE: json::append_number(out, r.GetDouble(message, &f)); break;
            case FieldDescriptor::CPPTYPE_STRING: {
                // GetStringReference may return a reference into scratch instead of the message's
                // storage, so scratch must outlive the append.
                std::string scratch;
                append_debug_quoted(out, r.GetStringReference(message, &f, &scratch));
                break;
            }
            default: break;
        }
        // Every field, the last included, ends with a comma and line feed, so the closing brace
        // follows ",\n".
        out += ",\n";
    }
    out += "}";
    return out;
}

}  // namespace qel_api_proto
