#pragma once
// What the encoder and the decoder agree on: the wire types, and which one
// each field type of the schema travels as.

#include <cassert>
#include <cstdint>

#include <google/protobuf/descriptor.h>

namespace qel_api_proto::wire::detail {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

inline bool is_numeric(const google::protobuf::FieldDescriptor& field) {
    using google::protobuf::FieldDescriptor;
    return field.cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
           field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE;
}

// The schema uses only these types; anything else would be encoded wrongly,
// so it is a programming error to hand such a record to this codec.
inline WireType element_wire_type(const google::protobuf::FieldDescriptor& field) {
    using google::protobuf::FieldDescriptor;
    switch (field.type()) {
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_BOOL:
            return WireType::Varint;
        case FieldDescriptor::TYPE_DOUBLE:
            return WireType::SixtyFourBit;
        case FieldDescriptor::TYPE_FLOAT:
            return WireType::ThirtyTwoBit;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE:
            return WireType::LengthDelimited;
        default:
            assert(false && "field type outside the schema's set");
            return WireType::LengthDelimited;
    }
}

}  // namespace qel_api_proto::wire::detail
