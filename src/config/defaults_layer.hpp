#pragma once
// A configuration record written as the lowest layer of the layered
// configuration: every field of the record, whatever its value, under its
// protobuf name; an absent section as the empty value; floats as 32-bit,
// uint32 as unsigned, so the readers get back exactly what was written.

#include "config/value.hpp"

namespace google::protobuf {
class Message;
}

namespace qel_api_config {

Value to_defaults_layer(const google::protobuf::Message& record);

}  // namespace qel_api_config
