// Every record of the six packages, filled in every field, encodes to the
// standard protobuf bytes and reads back unchanged through our codec.

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/json.hpp"
#include "proto/wire.hpp"
#include "qel/config.pb.h"
#include "qel/dxl.pb.h"
#include "qel/msp.pb.h"
#include "qel/nav.pb.h"
#include "qel/observer.pb.h"
#include "qel/vis.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// A non-default value per field, with a negative integer and a fraction so
// sign extension and float bits are exercised. `salt` varies list elements.
void fill(Message& m, int salt) {
    const Descriptor& d = *m.GetDescriptor();
    const auto& r = *m.GetReflection();
    for (int i = 0; i < d.field_count(); ++i) {
        const FieldDescriptor& f = *d.field(i);
        // Map fields get a single entry, other repeated fields two elements, and singular fields
        // one value.
        const int count = f.is_map() ? 1 : f.is_repeated() ? 2 : 1;
        for (int k = 0; k < count; ++k) {
            // Distinct per field and element; e.g. with salt 0, the second element of field 2 gets
            // 0 + 1 + 2 + 1 = 4.
            const int v = salt + k + i + 1;
            const bool rep = f.is_repeated();
            switch (f.cpp_type()) {
                case FieldDescriptor::CPPTYPE_INT32:
                    // v = 1 gives -1000.
                    rep ? r.AddInt32(&m, &f, -v * 1000) : r.SetInt32(&m, &f, -v * 1000);
                    break;
                case FieldDescriptor::CPPTYPE_UINT32:
                    // Results stay above 2^31, e.g. v = 1 gives 3999999999, so they do not fit a
                    // signed 32-bit integer.
                    rep ? r.AddUInt32(&m, &f, 4000000000u - v) : r.SetUInt32(&m, &f, 4000000000u - v);
                    break;
                case FieldDescriptor::CPPTYPE_BOOL: rep ? r.AddBool(&m, &f, true) : r.SetBool(&m, &f, true); break;
                case FieldDescriptor::CPPTYPE_FLOAT:
                    rep ? r.AddFloat(&m, &f, v + 0.1f) : r.SetFloat(&m, &f, v + 0.1f);
                    break;
                case FieldDescriptor::CPPTYPE_DOUBLE:
                    rep ? r.AddDouble(&m, &f, -v - 0.1) : r.SetDouble(&m, &f, -v - 0.1);
                    break;
                case FieldDescriptor::CPPTYPE_STRING: {
                    // Cyrillic letters are two bytes each in UTF-8, so the length in bytes differs
                    // from the count of characters.
                    const std::string s = "текст " + std::to_string(v);
                    rep ? r.AddString(&m, &f, s) : r.SetString(&m, &f, s);
                    break;
                }
                case FieldDescriptor::CPPTYPE_MESSAGE:
                    // Nested records are filled by the same walk, using this element's v as their
                    // salt.
                    fill(rep ? *r.AddMessage(&m, &f) : *r.MutableMessage(&m, &f), v);
                    break;
                // Any other C++ type fails with the field's full name, since fill has no value to
                // give it.
                default: FAIL() << f.full_name();
            }
        }
    }
}

void check(const Descriptor& d) {
    SCOPED_TRACE(d.full_name());
    // The generated factory returns the compiled prototype, so New() makes instances of the
    // generated class.
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(&d);
    ASSERT_NE(prototype, nullptr);
    std::unique_ptr<Message> filled(prototype->New());
    fill(*filled, 0);

    // The codec's bytes must match protobuf's own serializer byte for byte, and encoded_len must
    // predict their exact size.
    const std::string ours = qel_api_proto::wire::encode(*filled);
    EXPECT_EQ(ours, filled->SerializeAsString());
    EXPECT_EQ(qel_api_proto::wire::encoded_len(*filled), ours.size());

    std::unique_ptr<Message> back(prototype->New());
    // Decodes into a new instance, then compares it with the filled one both by MessageDifferencer
    // and by JSON text.
    const auto result = qel_api_proto::wire::decode(ours, *back);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*filled, *back));
    EXPECT_EQ(qel_api_proto::json::write(*back), qel_api_proto::json::write(*filled));

    std::unique_ptr<Message> empty(prototype->New());
    // An untouched record must encode to no bytes at all.
    EXPECT_EQ(qel_api_proto::wire::encode(*empty), "");

    // Nested types are checked recursively, so records declared inside others are covered without
    // being counted.
    for (int i = 0; i < d.nested_type_count(); ++i) check(*d.nested_type(i));
}

TEST(RoundTrip, EveryRecordOfEveryPackage) {
    // Touch one record per file so the generated descriptors are registered.
    const Descriptor* anchors[] = {
        qel::msp::Attitude::descriptor(),     qel::nav::Vector3::descriptor(),
        qel::vis::ImageData::descriptor(),    qel::config::Config::descriptor(),
        qel::observer::ReadyResponse::descriptor(), qel::dxl::DxlPingRequest::descriptor(),
    };
    int records = 0;
    // Only top-level messages are walked here and counted; nested ones are reached through check.
    for (const Descriptor* anchor : anchors) {
        const auto* file = anchor->file();
        for (int i = 0; i < file->message_type_count(); ++i) {
            check(*file->message_type(i));
            ++records;
        }
    }
    // Matches the per-file message counts in the descriptor set test, excluding the
    // google.protobuf file.
    EXPECT_EQ(records, 43 + 15 + 6 + 30 + 5 + 31);
}

}  // namespace
