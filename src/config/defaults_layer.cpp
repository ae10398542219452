/*
 * Converts a protobuf configuration record into the Value tree through reflection, tagging each
 * value with the Defaults layer. to_defaults_layer walks the descriptor's fields, and field_value
 * picks a Value kind by field type. repeated_element handles list items. Message-typed fields
 * recurse back into to_defaults_layer, so nested sections become nested tables.
 */
#include "config/defaults_layer.hpp"

#include <cassert>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qel_api_config {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

constexpr Layer kLayer = Layer::Defaults;

// A list item is either a sub-record, converted to a table, or an int32 number; no other repeated
// element type is expected.
Value repeated_element(const Message& record, const FieldDescriptor* field, int index) {
    const auto* reflection = record.GetReflection();
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        return to_defaults_layer(reflection->GetRepeatedMessage(record, field, index));
    }
    assert(field->type() == FieldDescriptor::TYPE_INT32);
    return Value::of_int(reflection->GetRepeatedInt32(record, field, index), kLayer);
}

Value field_value(const Message& record, const FieldDescriptor* field) {
    const auto* reflection = record.GetReflection();
    // A repeated field always becomes an array. With a size of 0 the array is empty but still
    // present.
    if (field->is_repeated()) {
        Value array = Value::of_array(kLayer);
        int size = reflection->FieldSize(record, field);
        for (int i = 0; i < size; ++i) array.array.push_back(repeated_element(record, field, i));
        return array;
    }
    switch (field->type()) {
        case FieldDescriptor::TYPE_MESSAGE:
            // An unset sub-record gives the empty value instead of a table of zero fields. This
            // lets the layer tell an absent section from one whose fields are all zero.
            if (!reflection->HasField(record, field)) return Value::empty(kLayer);
            return to_defaults_layer(reflection->GetMessage(record, field));
        case FieldDescriptor::TYPE_STRING: return Value::of_text(reflection->GetString(record, field), kLayer);
        case FieldDescriptor::TYPE_BOOL: return Value::of_bool(reflection->GetBool(record, field), kLayer);
        case FieldDescriptor::TYPE_INT32: return Value::of_int(reflection->GetInt32(record, field), kLayer);
        case FieldDescriptor::TYPE_UINT32: return Value::of_uint(reflection->GetUInt32(record, field), kLayer);
        case FieldDescriptor::TYPE_FLOAT: return Value::of_float(reflection->GetFloat(record, field), kLayer);
        default:
            assert(false && "unsupported configuration field type");
            return Value::empty(kLayer);
    }
}

}  // namespace

Value to_defaults_layer(const Message& record) {
    // Every declared field, not only the set ones: zero values and empty
    // lists belong in the layer like any other value.
    const auto* descriptor = record.GetDescriptor();
    Value table = Value::of_table(kLayer);
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        // Keys are the protobuf field names, which are unique within one descriptor, so each
        // emplace inserts a new entry.
        table.table.emplace(field->name(), field_value(record, field));
    }
    return table;
}

}  // namespace qel_api_config
