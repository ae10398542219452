#pragma once
// Every record of the six schema packages, for targets that pick the record
// an input is read as from the input's first byte. The order is fixed (files
// as the descriptor set lists them, records in declaration order, nested
// records right after their parent), so a checked-in seed keeps its record.

#include <cstdint>
#include <memory>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "qel/config.pb.h"
#include "qel/dxl.pb.h"
#include "qel/msp.pb.h"
#include "qel/nav.pb.h"
#include "qel/observer.pb.h"
#include "qel/vis.pb.h"

namespace qel_fuzz {

inline void add_with_nested(const google::protobuf::Descriptor& d,
                            std::vector<const google::protobuf::Descriptor*>& out) {
    out.push_back(&d);
    for (int i = 0; i < d.nested_type_count(); ++i) add_with_nested(*d.nested_type(i), out);
}

inline std::vector<const google::protobuf::Descriptor*> schema_records() {
    // One record per file, so the generated descriptors are registered.
    const google::protobuf::Descriptor* anchors[] = {
        qel::msp::Attitude::descriptor(),           qel::nav::Vector3::descriptor(),
        qel::vis::ImageData::descriptor(),          qel::config::Config::descriptor(),
        qel::observer::ReadyResponse::descriptor(), qel::dxl::DxlPingRequest::descriptor(),
    };
    std::vector<const google::protobuf::Descriptor*> out;
    for (const auto* anchor : anchors) {
        const auto* file = anchor->file();
        for (int i = 0; i < file->message_type_count(); ++i) add_with_nested(*file->message_type(i), out);
    }
    return out;
}

inline std::unique_ptr<google::protobuf::Message> new_record(const google::protobuf::Descriptor& d) {
    return std::unique_ptr<google::protobuf::Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(&d)->New());
}

}  // namespace qel_fuzz
