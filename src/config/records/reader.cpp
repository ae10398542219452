#include "config/records/reader.hpp"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qel_api_config::records {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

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
    if (std::isfinite(d) && std::fabs(d) >= kOverflow) {
        return std::signbit(d) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return std::signbit(d) ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(d);
}

std::optional<ReadFailure> read_int_in(const Value& value, std::int64_t lo, std::int64_t hi, const char* expected,
                                       std::int64_t& out) {
    if (!value.is(Value::Kind::Int)) return invalid_type(value, expected);
    if (value.integer < lo || value.integer > hi) return invalid_value(value, expected);
    out = value.integer;
    return std::nullopt;
}

std::optional<ReadFailure> read_i32(const Value& value, std::int32_t& out) {
    std::int64_t v = 0;
    if (auto f = read_int_in(value, INT32_MIN, INT32_MAX, "i32", v)) return f;
    out = static_cast<std::int32_t>(v);
    return std::nullopt;
}

std::optional<ReadFailure> with_prefix(std::optional<ReadFailure> failure, std::string component) {
    if (failure) failure->path.push_front(std::move(component));
    return failure;
}

std::optional<ReadFailure> read_list(const Value& value, Message& record, const FieldDescriptor* field) {
    if (!value.is(Value::Kind::Array)) return invalid_type(value, "a sequence");
    const auto* reflection = record.GetReflection();
    for (std::size_t i = 0; i < value.array.size(); ++i) {
        const Value& element = value.array[i];
        std::optional<ReadFailure> failure;
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            // An element is a record, never an optional section: an empty
            // element fails like any other non-record.
            failure = read_record(element, *reflection->AddMessage(&record, field));
        } else {
            assert(field->type() == FieldDescriptor::TYPE_INT32);
            std::int32_t v = 0;
            failure = read_i32(element, v);
            if (!failure) reflection->AddInt32(&record, field, v);
        }
        if (failure) return with_prefix(std::move(failure), std::to_string(i));
    }
    return std::nullopt;
}

std::optional<ReadFailure> read_field(const Value& value, Message& record, const FieldDescriptor* field) {
    const auto* reflection = record.GetReflection();
    if (field->is_repeated()) return read_list(value, record, field);
    switch (field->type()) {
        case FieldDescriptor::TYPE_MESSAGE:
            // An empty value stands for an absent section; anything else is
            // read as the record and makes the section present.
            if (value.is(Value::Kind::Empty)) {
                reflection->ClearField(&record, field);
                return std::nullopt;
            }
            return read_record(value, *reflection->MutableMessage(&record, field));
        case FieldDescriptor::TYPE_STRING:
            if (!value.is(Value::Kind::Text)) return invalid_type(value, "a string");
            reflection->SetString(&record, field, value.text);
            return std::nullopt;
        case FieldDescriptor::TYPE_BOOL:
            if (!value.is(Value::Kind::Bool)) return invalid_type(value, "a boolean");
            reflection->SetBool(&record, field, value.boolean);
            return std::nullopt;
        case FieldDescriptor::TYPE_INT32: {
            std::int32_t v = 0;
            if (auto f = read_i32(value, v)) return f;
            reflection->SetInt32(&record, field, v);
            return std::nullopt;
        }
        case FieldDescriptor::TYPE_UINT32: {
            std::int64_t v = 0;
            if (auto f = read_int_in(value, 0, UINT32_MAX, "u32", v)) return f;
            reflection->SetUInt32(&record, field, static_cast<std::uint32_t>(v));
            return std::nullopt;
        }
        case FieldDescriptor::TYPE_FLOAT:
            if (value.is(Value::Kind::Int)) {
                reflection->SetFloat(&record, field, static_cast<float>(value.integer));
            } else if (value.is(Value::Kind::Float)) {
                reflection->SetFloat(&record, field, narrow_to_float(value.number));
            } else {
                return invalid_type(value, "f32");
            }
            return std::nullopt;
        default:
            // The configuration schema uses no other field types.
            assert(false && "unsupported configuration field type");
            return invalid_type(value, field->type_name());
    }
}

}  // namespace

std::optional<ReadFailure> read_record(const Value& value, Message& record) {
    const auto* descriptor = record.GetDescriptor();
    if (value.is(Value::Kind::Table)) {
        for (const auto& [key, entry] : value.table) {
            const FieldDescriptor* field = descriptor->FindFieldByName(key);
            if (field == nullptr) continue;
            if (auto failure = read_field(entry, record, field)) return with_prefix(std::move(failure), key);
        }
        return std::nullopt;
    }
    if (value.is(Value::Kind::Array)) {
        auto count = std::min<std::size_t>(value.array.size(), static_cast<std::size_t>(descriptor->field_count()));
        for (std::size_t i = 0; i < count; ++i) {
            const FieldDescriptor* field = descriptor->field(static_cast<int>(i));
            if (auto failure = read_field(value.array[i], record, field)) {
                return with_prefix(std::move(failure), std::to_string(i));
            }
        }
        return std::nullopt;
    }
    return invalid_type(value, "struct " + descriptor->name());
}

std::string describe(const ReadFailure& failure, const ReadContext& context) {
    std::string out = failure.kind == ReadFailure::Kind::InvalidType
                          ? "invalid type: found " + failure.found + ", expected " + failure.expected
                          : "invalid value " + failure.found + ", expected " + failure.expected;
    if (!failure.path.empty()) {
        std::string key = kProfile;
        for (const auto& component : failure.path) key += "." + component;
        out += " for key " + quoted(key);
    }
    out += " in ";
    out += failure.layer == Layer::File ? context.file_path + " " + kFileLayerName : kDefaultsLayerName;
    return out;
}

}  // namespace qel_api_config::records
