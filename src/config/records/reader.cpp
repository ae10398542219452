/*
 * Fills any protobuf message from a Value tree by reflection, choosing how to read each field from
 * its descriptor type. read_record walks a table by key or an array by position and hands each
 * entry to read_field. read_field sets scalars, clears or descends into sections, and passes
 * repeated fields to read_list and read_element. A failure travels back out of the recursion, each
 * level pushing its key or index onto the front of the failure's path, which describe then renders
 * with the layer it came from.
 */
#include "config/records/reader.hpp"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qel_api_config::records {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// narrow_to_float's overflow cut-off assumes IEEE single precision.
static_assert(std::numeric_limits<float>::is_iec559, "float conversion relies on IEEE 754 rounding");

ReadFailure invalid_type(const Value& value, std::string expected) {
    return {ReadFailure::Kind::InvalidType, found_text(value), std::move(expected), {}, value.layer};
}

ReadFailure invalid_value(const Value& value, std::string expected) {
    return {ReadFailure::Kind::InvalidValue, found_text(value), std::move(expected), {}, value.layer};
}

// Nearest float with IEEE round-to-nearest-even, overflow to infinity. Spelled
// out because a double outside the float range makes static_cast undefined.
float narrow_to_float(double d) {
    // FLT_MAX plus half an ulp: the first magnitude that rounds to infinity.
    constexpr double kOverflow = 340282356779733661637539395458142568448.0;
    // Only finite values are clamped here; infinities and NaN go through the cast below unchanged.
    if (std::isfinite(d) && std::fabs(d) >= kOverflow) {
        return std::signbit(d) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    // Between FLT_MAX and the cut-off, the nearest float is FLT_MAX itself, so the value rounds
    // down instead of overflowing.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return std::signbit(d) ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(d);
}

ReadResult<std::int64_t> read_int_in(const Value& value, std::int64_t lo, std::int64_t hi, const char* expected) {
    if (!value.is(Value::Kind::Int)) return invalid_type(value, expected);
    // A wrong kind is an invalid type and an integer out of range is an invalid value: 3000000000
    // read as i32 fails with InvalidValue, expected "i32".
    if (value.integer < lo || value.integer > hi) return invalid_value(value, expected);
    return value.integer;
}

ReadResult<std::int32_t> read_i32(const Value& value) {
    QEL_TRY(v, read_int_in(value, INT32_MIN, INT32_MAX, "i32"));
    return static_cast<std::int32_t>(*v);
}

// A failure read below a key or element index, on its way out.
ReadFailure with_prefix(ReadFailure failure, std::string component) {
    // Components go to the front because the innermost level fails first. A bad port under msp
    // gets "port" from the msp record and then "msp" from the root, giving ["msp", "port"].
    failure.path.push_front(std::move(component));
    return failure;
}

ReadResult<void> read_element(const Value& element, Message& record, const FieldDescriptor* field) {
    const auto* reflection = record.GetReflection();
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // An element is a record, never an optional section: an empty
        // element fails like any other non-record.
        return read_record(element, *reflection->AddMessage(&record, field));
    }
    assert(field->type() == FieldDescriptor::TYPE_INT32);
    QEL_TRY(v, read_i32(element));
    reflection->AddInt32(&record, field, *v);
    return {};
}

ReadResult<void> read_list(const Value& value, Message& record, const FieldDescriptor* field) {
    // Elements are appended one by one, so on a failure the elements before it stay in the record
    // as part of the partial result.
    if (!value.is(Value::Kind::Array)) return invalid_type(value, "a sequence");
    for (std::size_t i = 0; i < value.array.size(); ++i) {
        if (auto read = read_element(value.array[i], record, field); !read.ok()) {
            return with_prefix(std::move(read).error(), std::to_string(i));
        }
    }
    return {};
}

ReadResult<void> read_field(const Value& value, Message& record, const FieldDescriptor* field) {
    const auto* reflection = record.GetReflection();
    if (field->is_repeated()) return read_list(value, record, field);
    switch (field->type()) {
        case FieldDescriptor::TYPE_MESSAGE:
            // An empty value stands for an absent section; anything else is
            // read as the record and makes the section present.
            if (value.is(Value::Kind::Empty)) {
                reflection->ClearField(&record, field);
                return {};
            }
            // MutableMessage creates the section when it is absent, so even an empty table makes
            // it present with default fields.
            return read_record(value, *reflection->MutableMessage(&record, field));
        case FieldDescriptor::TYPE_STRING:
            if (!value.is(Value::Kind::Text)) return invalid_type(value, "a string");
            reflection->SetString(&record, field, value.text);
            return {};
        case FieldDescriptor::TYPE_BOOL:
            if (!value.is(Value::Kind::Bool)) return invalid_type(value, "a boolean");
            reflection->SetBool(&record, field, value.boolean);
            return {};
        case FieldDescriptor::TYPE_INT32: {
            QEL_TRY(v, read_i32(value));
            reflection->SetInt32(&record, field, *v);
            return {};
        }
        case FieldDescriptor::TYPE_UINT32: {
            // Because the range starts at 0, a negative integer is an invalid value, not an
            // invalid type.
            QEL_TRY(v, read_int_in(value, 0, UINT32_MAX, "u32"));
            reflection->SetUInt32(&record, field, static_cast<std::uint32_t>(*v));
            return {};
        }
        case FieldDescriptor::TYPE_FLOAT:
            if (value.is(Value::Kind::Int)) {
                // An integer is accepted for a float field and rounded to a float, e.g. 16777217
                // stores 16777216.
                reflection->SetFloat(&record, field, static_cast<float>(value.integer));
            } else if (value.is(Value::Kind::Float)) {
                reflection->SetFloat(&record, field, narrow_to_float(value.number));
            } else {
                return invalid_type(value, "f32");
            }
            return {};
        default:
            // The configuration schema uses no other field types.
            assert(false && "unsupported configuration field type");
            return invalid_type(value, field->type_name());
    }
}

}  // namespace

ReadResult<void> read_record(const Value& value, Message& record) {
    const auto* descriptor = record.GetDescriptor();
    if (value.is(Value::Kind::Table)) {
        for (const auto& [key, entry] : value.table) {
            const FieldDescriptor* field = descriptor->FindFieldByName(key);
            // The value under an unknown key is never looked at, so a misspelt key is ignored
            // without a failure.
            if (field == nullptr) continue;
            if (auto read = read_field(entry, record, field); !read.ok()) {
                return with_prefix(std::move(read).error(), key);
            }
        }
        return {};
    }
    if (value.is(Value::Kind::Array)) {
        // Elements past the declared fields are ignored, and missing trailing elements leave their
        // fields at their defaults; a three-element array for a two-field record reads only fields
        // 0 and 1.
        auto count = std::min<std::size_t>(value.array.size(), static_cast<std::size_t>(descriptor->field_count()));
        for (std::size_t i = 0; i < count; ++i) {
            const FieldDescriptor* field = descriptor->field(static_cast<int>(i));
            if (auto read = read_field(value.array[i], record, field); !read.ok()) {
                return with_prefix(std::move(read).error(), std::to_string(i));
            }
        }
        return {};
    }
    // Any other kind, Empty included, fails naming the record's type.
    return invalid_type(value, "struct " + descriptor->name());
}

std::string describe(const ReadFailure& failure, const ReadContext& context) {
    std::string out = failure.kind == ReadFailure::Kind::InvalidType
                          ? "invalid type: found " + failure.found + ", expected " + failure.expected
                          : "invalid value " + failure.found + ", expected " + failure.expected;
    // An empty path means the failure is at the root value, so no key is named.
    if (!failure.path.empty()) {
        std::string key = kProfile;
        for (const auto& component : failure.path) key += "." + component;
        out += " for key " + quoted(key);
    }
    out += " in ";
    // The file layer is named by its path; any other layer is named by kDefaultsLayerName.
    out += failure.layer == Layer::File ? context.file_path + " " + kFileLayerName : kDefaultsLayerName;
    return out;
}

}  // namespace qel_api_config::records
