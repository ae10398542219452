#pragma once

#include <cstdint>
#include <span>

namespace qel_api_proto {

// The serialized google.protobuf.FileDescriptorSet of the seven schema files
// (msp, nav, vis, google/protobuf/empty, config, observer, dxl, in that
// order), with source information, so the field comments of config.proto can
// be read at run time. Immutable; lives for the whole process.
extern const std::span<const std::uint8_t> FILE_DESCRIPTOR_SET;

}  // namespace qel_api_proto
