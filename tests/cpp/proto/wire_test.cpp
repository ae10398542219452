/*
 * Tests the project's own protobuf wire codec (encode, encoded_len, decode, merge) against fixed
 * byte strings and against the protobuf library's serializer. bytes() turns hex text into raw
 * input and to_hex() turns output back into hex, so expected values stay readable. Encode cases
 * check the bytes, that encoded_len agrees, and that each output decodes and re-encodes unchanged.
 * Decode cases check the resulting record or the exact error text. A final pass fills every field
 * of every generated record, recursing into nested types, and compares against SerializeAsString
 * and JSON output.
 */
#include "proto/wire.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/json.hpp"
#include "qel/config.pb.h"
#include "qel/dxl.pb.h"
#include "qel/msp.pb.h"
#include "qel/nav.pb.h"
#include "qel/observer.pb.h"
#include "qel/vis.pb.h"
#include "support/records.hpp"

namespace {

using google::protobuf::util::MessageDifferencer;
namespace wire = qel_api_proto::wire;

// Turns space-separated hex pairs into raw bytes, e.g. "0A 80" gives the two bytes 0x0A and 0x80.
// Spaces are skipped only between pairs. Each pair is parsed base 16 by std::stoi, which throws on
// non-hex text, and a lone trailing digit parses as a single-digit byte.
std::string bytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Mirrors the layout bytes() reads: uppercase pairs joined by single spaces, with the first byte
// printed without the leading space. An empty input gives "", matching the empty expectations of
// skipped fields. buf holds a space, two digits and the terminator.
std::string to_hex(std::string_view data) {
    std::string out;
    char buf[4];
    for (unsigned char c : data) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
        out += buf;
    }
    return out;
}

using qel_test_support::make;
using qel_test_support::Make;

// record is a factory rather than a message, so each case can build a fresh copy twice: once to
// encode and once as the target for decoding.
struct EncodeCase {
    const char* name;
    Make record;
    const char* expected;
};

TEST(WireEncode, WritesTheSettledForms) {
    // Expected bytes follow the protobuf key layout, field number shifted left three bits with the
    // wire type in the low bits: 08 is field 1 varint, 0D field 1 32-bit, 09 field 1 64-bit, 0A
    // field 1 length-delimited.
    const EncodeCase cases[] = {
        {"all-default record", make<qel::msp::GetDataRequest>(), ""},
        {"ready false", make<qel::observer::ReadyResponse>(), ""},
        {"ready true", make<qel::observer::ReadyResponse>([](auto& m) { m.set_ready(true); }), "08 01"},
        {"string field", make<qel::observer::NotifyRequest>([](auto& m) { m.set_service_name("msp"); }),
         "0A 03 6D 73 70"},
        {"float 1.5", make<qel::nav::AltitudeData>([](auto& m) { m.set_data(1.5f); }), "0D 00 00 C0 3F"},
        {"float NaN is written", make<qel::nav::AltitudeData>([](auto& m) {
             // Unlike -0.0 below, NaN is written, with its quiet-NaN bits little-endian.
             m.set_data(std::numeric_limits<float>::quiet_NaN());
         }),
         "0D 00 00 C0 7F"},
        {"float -0.0 is skipped", make<qel::nav::AltitudeData>([](auto& m) { m.set_data(-0.0f); }), ""},
        {"double -0.0 is skipped", make<qel::msp::Position>([](auto& m) { m.set_x(-0.0); }), ""},
        {"double 1.5", make<qel::msp::Position>([](auto& m) { m.set_x(1.5); }), "09 00 00 00 00 00 00 F8 3F"},
        {"negative int32 takes ten bytes", make<qel::msp::Attitude>([](auto& m) { m.set_roll(-1); }),
         "08 FF FF FF FF FF FF FF FF FF 01"},
        {"mixed-case field", make<qel::msp::SensorRangefinderV2>([](auto& m) {
             m.set_quality(3);
             // A negative int32 is sign-extended to 64 bits, so its varint takes ten bytes ending
             // in 01, the same as roll -1 above.
             m.set_distancemm(-1);
         }),
         "08 03 10 FF FF FF FF FF FF FF FF FF 01"},
        {"packed uint32 list", make<qel::msp::Motor>([](auto& m) {
             // Worked varints: 1000 is 0x3E8; its low seven bits 0x68 plus the continuation bit
             // give E8, then 1000 >> 7 = 7. 1500 gives DC 0B. The four bytes share one key and
             // length prefix.
             m.add_motors(1000);
             m.add_motors(1500);
         }),
         "0A 04 E8 07 DC 0B"},
        {"empty list writes nothing", make<qel::msp::Motor>(), ""},
        {"list elements, also an all-zero one", make<qel::msp::LedColors>([](auto& m) {
             // An all-zero list element is still written, as a zero-length entry (0A 00), unlike a
             // zero singular scalar, so the list keeps two elements after reading back.
             m.add_colors();
             m.add_colors()->set_hue(1);
         }),
         "0A 00 0A 02 08 01"},
        {"present empty message", make<qel::msp::SetLedColors>([](auto& m) { m.mutable_color(); }), "12 00"},
        {"absent message", make<qel::msp::SetLedColors>([](auto& m) { m.set_color_index(2); }), "08 02"},
        {"floats and zero", make<qel::nav::Vector3>([](auto& m) {
             // y is left at zero and produces no bytes, so only keys 0D (field 1) and 1D (field 3)
             // appear.
             m.set_x(1.0f);
             m.set_z(-0.5f);
         }),
         "0D 00 00 80 3F 1D 00 00 00 BF"},
        {"yaw", make<qel::nav::Yaw>([](auto& m) { m.set_data(90); }), "08 5A"},
        {"packed floats", make<qel::vis::CameraParameters>([](auto& m) {
             // The 0.0f element is kept inside the packed run: 22 0A wraps the ten-byte intrinsics
             // message, and 2A 08 the eight bytes of two floats.
             m.mutable_intrinsics()->add_distortion(1.0f);
             m.mutable_intrinsics()->add_distortion(0.0f);
         }),
         "22 0A 2A 08 00 00 80 3F 00 00 00 00"},
        {"bytes", make<qel::vis::ImageData>([](auto& m) { m.set_data(std::string("\x00\xff", 2)); }),
         "1A 02 00 FF"},
        {"nested empty section", make<qel::config::VisionConfig>([](auto& m) { m.mutable_camera(); }), "32 00"},
        {"signed dxl field", make<qel::dxl::BarometerData>([](auto& m) { m.set_altitude_16(-5); }),
         "20 FB FF FF FF FF FF FF FF FF 01"},
        {"map entry", make<qel::nav::CommandResult>([](auto& m) { (*m.mutable_data())["k"] = "v"; }),
         "1A 06 0A 01 6B 12 01 76"},
    };
    // encoded_len is checked against the real output length for every case, including the empty
    // outputs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = c.record();
        const std::string out = wire::encode(*record);
        EXPECT_EQ(to_hex(out), c.expected);
        EXPECT_EQ(wire::encoded_len(*record), out.size());
        // Everything we write reads back to the same record.
        auto back = c.record();
        // The factory's record may already be filled, so it is emptied before decoding into it.
        back->Clear();
        ASSERT_TRUE(wire::decode(out, *back).ok());
        EXPECT_EQ(wire::encode(*back), out);
    }
}

// expected doubles as the success flag: a null factory means decoding must fail with exactly the
// text in error.
struct DecodeCase {
    const char* name;
    Make empty;
    const char* input;
    Make expected;  // null when decoding must fail
    const char* error = "";
};

TEST(WireDecode, ReadsAndRefusesAsSettled) {
    // Worked varint: 85 80 80 80 10 is 5 + (16 << 28) = 4294967301, and a uint32 field keeps only
    // the low 32 bits, 5. Likewise 80 80 80 80 10 as a key is 4294967296, which no 32-bit key can
    // hold.
    const DecodeCase cases[] = {
        {"uint32 keeps the low 32 bits", make<qel::msp::SetHead>(), "08 85 80 80 80 10",
         make<qel::msp::SetHead>([](auto& m) { m.set_heading(5); })},
        {"varint into uint32", make<qel::dxl::DxlDeviceRequest>(), "08 FF FF FF FF 0F",
         make<qel::dxl::DxlDeviceRequest>([](auto& m) { m.set_id(4294967295u); })},
        {"varint into int32", make<qel::msp::Attitude>(), "08 FF FF FF FF 0F",
         make<qel::msp::Attitude>([](auto& m) { m.set_roll(-1); })},
        {"bool is any non-zero", make<qel::observer::ReadyResponse>(), "08 02",
         make<qel::observer::ReadyResponse>([](auto& m) { m.set_ready(true); })},
        {"unpacked list", make<qel::msp::SetMotor>(), "08 E8 07 08 DC 0B", make<qel::msp::SetMotor>([](auto& m) {
             m.add_motor_values(1000);
             m.add_motor_values(1500);
         })},
        {"packed and unpacked mixed, in wire order", make<qel::vis::CameraParameters>(),
         "22 11 2A 04 00 00 80 3F 2D 00 00 00 40 2A 04 00 00 40 40",
         make<qel::vis::CameraParameters>([](auto& m) {
             // The field-4 payload of 0x11 bytes holds a packed run with 1.0, an unpacked fixed32
             // 2.0 (key 2D) and another packed run with 3.0. All three land in one list in that
             // order.
             m.mutable_intrinsics()->add_distortion(1.0f);
             m.mutable_intrinsics()->add_distortion(2.0f);
             m.mutable_intrinsics()->add_distortion(3.0f);
         })},
        {"message field sent twice merges", make<qel::vis::CameraParameters>(), "22 02 08 01 22 02 10 02",
         make<qel::vis::CameraParameters>([](auto& m) {
             // Two occurrences of the same message field merge: fx comes from the first, fy from
             // the second, and neither resets the other.
             m.mutable_intrinsics()->set_fx(1);
             m.mutable_intrinsics()->set_fy(2);
         })},
        {"last scalar wins", make<qel::msp::SetHead>(), "08 01 08 02",
         make<qel::msp::SetHead>([](auto& m) { m.set_heading(2); })},
        {"bytes replaced", make<qel::vis::ImageData>(), "1A 01 01 1A 01 02",
         make<qel::vis::ImageData>([](auto& m) { m.set_data("\x02"); })},
        {"unknown field 99 dropped", make<qel::observer::ReadyResponse>(), "98 06 07 08 01",
         make<qel::observer::ReadyResponse>([](auto& m) { m.set_ready(true); })},
        {"unknown fields of every wire type skipped", make<qel::msp::SetHead>(),
         "48 01 51 00 00 00 00 00 00 00 00 5A 01 00 65 00 00 00 00 6B 08 01 6C 08 07",
         make<qel::msp::SetHead>([](auto& m) { m.set_heading(7); })},
        {"tag gap skipped", make<qel::config::GlobalPlannerConfig>(), "18 01 20 01",
         make<qel::config::GlobalPlannerConfig>([](auto& m) { m.set_smooth_path(true); })},
        {"vision tag gaps skipped", make<qel::config::VisionConfig>(), "20 01 2A 00 32 00",
         make<qel::config::VisionConfig>([](auto& m) { m.mutable_camera(); })},
        {"request without fields skips everything", make<qel::config::GetConfigRequest>(),
         "08 01 12 01 41 1D 00 00 00 00", make<qel::config::GetConfigRequest>()},
        {"dxl ids one by one", make<qel::dxl::DxlScanResponse>(), "08 01 08 02",
         make<qel::dxl::DxlScanResponse>([](auto& m) {
             // Unpacked varints with the repeated key 08 each append one id.
             m.add_found_ids(1);
             m.add_found_ids(2);
         })},
        {"only field 1: color absent", make<qel::msp::SetLedColors>(), "08 03",
         make<qel::msp::SetLedColors>([](auto& m) { m.set_color_index(3); })},
        {"field 2 of length 0: color present", make<qel::msp::SetLedColors>(), "12 00",
         make<qel::msp::SetLedColors>([](auto& m) { m.mutable_color(); })},
        {"unknown field inside a nested record", make<qel::vis::BlobData>(), "0A 04 08 01 48 05",
         make<qel::vis::BlobData>([](auto& m) { m.add_blobs()->set_id(1); })},
        {"-0.0 reads as 0", make<qel::msp::Position>(), "09 00 00 00 00 00 00 00 80",
         make<qel::msp::Position>([](auto& m) { m.set_x(-0.0); })},

        {"wrong wire type", make<qel::observer::ReadyResponse>(), "0A 01 01", nullptr,
         "failed to decode Protobuf message: ReadyResponse.ready: invalid wire type: LengthDelimited "
         "(expected Varint)"},
        {"wrong wire type for a float", make<qel::nav::AltitudeData>(), "08 01", nullptr,
         "failed to decode Protobuf message: AltitudeData.data: invalid wire type: Varint (expected "
         "ThirtyTwoBit)"},
        {"cut blob names both levels", make<qel::vis::BlobData>(), "0A 03 25 00 00", nullptr,
         "failed to decode Protobuf message: Blob.size: BlobData.blobs: buffer underflow"},
        {"nested run past its end", make<qel::vis::BlobData>(), "0A 02 25 00 00 80 3F", nullptr,
         "failed to decode Protobuf message: BlobData.blobs: delimited length exceeded"},
        {"nested length past the input", make<qel::vis::BlobData>(), "0A 05 08 01", nullptr,
         "failed to decode Protobuf message: BlobData.blobs: buffer underflow"},
        {"bad UTF-8 names record and field", make<qel::msp::SetName>(), "0A 02 C3 28", nullptr,
         "failed to decode Protobuf message: SetName.craft_name: invalid string value: data is not UTF-8 "
         "encoded"},
        {"surrogate is not UTF-8", make<qel::observer::NotifyRequest>(), "0A 03 ED A0 80", nullptr,
         "failed to decode Protobuf message: NotifyRequest.service_name: invalid string value: data is not "
         "UTF-8 encoded"},
        {"generated name of a capital run", make<qel::msp::SetRawRC>(), "08 80", nullptr,
         "failed to decode Protobuf message: SetRawRc.rc_channels: buffer underflow"},
        {"two nested levels", make<qel::msp::SetLedStripConfig>(), "12 02 38 80", nullptr,
         "failed to decode Protobuf message: LedStrip.params: SetLedStripConfig.config: buffer underflow"},
        {"value missing after its key", make<qel::msp::SetHead>(), "08", nullptr,
         "failed to decode Protobuf message: SetHead.heading: buffer underflow"},
        {"key cut short", make<qel::msp::SetHead>(), "88", nullptr,
         "failed to decode Protobuf message: buffer underflow"},
        {"length cut short", make<qel::vis::BlobData>(), "0A 80", nullptr,
         "failed to decode Protobuf message: BlobData.blobs: buffer underflow"},
        {"nine continuation bytes at the end", make<qel::msp::SetHead>(), "08 FF FF FF FF FF FF FF FF FF", nullptr,
         "failed to decode Protobuf message: SetHead.heading: buffer underflow"},
        {"ten continuation bytes", make<qel::msp::SetHead>(), "08 FF FF FF FF FF FF FF FF FF FF", nullptr,
         "failed to decode Protobuf message: SetHead.heading: invalid varint"},
        {"qr code names", make<qel::vis::QRCodeData>(), "0A 02 0A 05", nullptr,
         "failed to decode Protobuf message: QrCode.data: QrCodeData.codes: buffer underflow"},
        {"bad key inside a nested record adds only the outer pair", make<qel::vis::BlobData>(), "0A 01 07",
         nullptr, "failed to decode Protobuf message: BlobData.blobs: invalid wire type value: 7"},
        {"field number 0", make<qel::msp::SetHead>(), "00", nullptr,
         "failed to decode Protobuf message: invalid tag value: 0"},
        {"key above 32 bits", make<qel::msp::SetHead>(), "80 80 80 80 10", nullptr,
         "failed to decode Protobuf message: invalid key value: 4294967296"},
        {"varint longer than ten bytes", make<qel::msp::SetHead>(), "08 FF FF FF FF FF FF FF FF FF FF 01",
         nullptr, "failed to decode Protobuf message: SetHead.heading: invalid varint"},
        {"tenth varint byte too large", make<qel::msp::SetHead>(), "08 FF FF FF FF FF FF FF FF FF 02", nullptr,
         "failed to decode Protobuf message: SetHead.heading: invalid varint"},
        {"stray end group", make<qel::msp::SetHead>(), "4C", nullptr,
         "failed to decode Protobuf message: unexpected end group tag"},
        {"group closed by another number", make<qel::msp::SetHead>(), "4B 54", nullptr,
         "failed to decode Protobuf message: unexpected end group tag"},
        {"unknown length past the input", make<qel::msp::SetHead>(), "4A 05 00", nullptr,
         "failed to decode Protobuf message: buffer underflow"},
        {"known field sent as group", make<qel::msp::SetHead>(), "0B 0C", nullptr,
         "failed to decode Protobuf message: SetHead.heading: invalid wire type: StartGroup (expected "
         "Varint)"},
        {"packed run past its end", make<qel::msp::SetMotor>(), "0A 01 E8 07", nullptr,
         "failed to decode Protobuf message: SetMotor.motor_values: delimited length exceeded"},
        {"config section names", make<qel::config::MspConfig>(), "0A 03 0A 01 FF", nullptr,
         "failed to decode Protobuf message: GrpcConfig.host: MspConfig.grpc: invalid string value: data is "
         "not UTF-8 encoded"},
        {"dxl list", make<qel::dxl::DxlScanResponse>(), "0D 00", nullptr,
         "failed to decode Protobuf message: DxlScanResponse.found_ids: invalid wire type: ThirtyTwoBit "
         "(expected Varint)"},
    };
    // Error text nests field paths innermost first, as Message.field pairs after the common
    // prefix, e.g. Blob.size: BlobData.blobs. Faults found before any field is known, such as a
    // cut key, carry no path. Each failing case expects ErrorCode::Internal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = c.empty();
        const auto result = wire::decode(bytes(c.input), *record);
        if (c.expected) {
            ASSERT_TRUE(result.ok()) << result.error().text;
            // Records are compared field by field, and on a mismatch the decoded record is
            // printed.
            EXPECT_TRUE(MessageDifferencer::Equals(*record, *c.expected())) << record->DebugString();
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().code, qel_api_utils::ErrorCode::Internal);
            EXPECT_EQ(result.error().text, c.error);
        }
    }
}

TEST(WireDecode, NaNSurvivesTheRoundTrip) {
    qel::nav::AltitudeData m;
    // 0x7FC00000 little-endian is a quiet NaN. Equality cannot test it, since NaN compares unequal
    // to itself, hence isnan.
    ASSERT_TRUE(wire::decode(bytes("0D 00 00 C0 7F"), m).ok());
    EXPECT_TRUE(std::isnan(m.data()));
}

TEST(WireDecode, DroppedUnknownFieldsAreNotWrittenAgain) {
    qel::msp::SetHead m;
    // 48 05 is unknown field 9 with varint 5. The codec drops it rather than keeping it, so only
    // heading's 08 01 is written back.
    ASSERT_TRUE(wire::decode(bytes("08 01 48 05"), m).ok());
    EXPECT_EQ(to_hex(wire::encode(m)), "08 01");
}

// Each nested level of a skipped group takes one from the budget of 100.
TEST(WireDecode, RecursionLimit) {
    // Builds depth nested groups of field 9, unknown to SetHead, so every level goes through the
    // skipping path.
    auto groups = [](int depth) {
        std::string in;
        for (int i = 0; i < depth; ++i) in += '\x4B';  // field 9, start group
        for (int i = 0; i < depth; ++i) in += '\x4C';  // field 9, end group
        return in;
    };
    qel::msp::SetHead m;
    // 100 levels fit exactly and 101 fail, pinning the limit at its boundary.
    EXPECT_TRUE(wire::decode(groups(100), m).ok());
    const auto result = wire::decode(groups(101), m);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "failed to decode Protobuf message: recursion limit reached");
}

TEST(WireDecode, DecodeClearsWhileMergeKeeps) {
    qel::msp::SetMotor m;
    m.add_motor_values(1);
    // merge appends to the existing list, giving [1, 2]; decode then clears first, leaving only
    // [3].
    ASSERT_TRUE(wire::merge(bytes("08 02"), m).ok());
    EXPECT_EQ(m.motor_values_size(), 2);
    ASSERT_TRUE(wire::decode(bytes("08 03"), m).ok());
    ASSERT_EQ(m.motor_values_size(), 1);
    EXPECT_EQ(m.motor_values(0), 3u);
}

// Every record of the six packages, filled in every field, encodes to the
// standard protobuf bytes and reads back unchanged through our codec.

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// A non-default value per field, with a negative integer and a fraction so
// sign extension and float bits are exercised. `salt` varies list elements.
void fill_every_field(Message& m, int salt) {
    const Descriptor& d = *m.GetDescriptor();
    const auto& r = *m.GetReflection();
    for (int i = 0; i < d.field_count(); ++i) {
        const FieldDescriptor& f = *d.field(i);
        // Repeated fields get two elements to exercise lists. A map gets a single entry, so entry
        // order cannot affect the byte comparison with SerializeAsString.
        const int count = f.is_map() ? 1 : f.is_repeated() ? 2 : 1;
        for (int k = 0; k < count; ++k) {
            // Worked values for the first field with salt 0 (i = 0, k = 0): v = 1, giving int32
            // -1000, uint32 3999999999, float 1.1f, double -1.1 and string "текст 1". A nested
            // message is filled with v as its salt, so its values differ from the parent's.
            const int v = salt + k + i + 1;
            const bool rep = f.is_repeated();
            switch (f.cpp_type()) {
                case FieldDescriptor::CPPTYPE_INT32:
                    rep ? r.AddInt32(&m, &f, -v * 1000) : r.SetInt32(&m, &f, -v * 1000);
                    break;
                case FieldDescriptor::CPPTYPE_UINT32:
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
                    const std::string s = "текст " + std::to_string(v);
                    rep ? r.AddString(&m, &f, s) : r.SetString(&m, &f, s);
                    break;
                }
                case FieldDescriptor::CPPTYPE_MESSAGE:
                    // Singular message fields are created through MutableMessage, so even a nested
                    // record with no fields of its own ends up present.
                    fill_every_field(rep ? *r.AddMessage(&m, &f) : *r.MutableMessage(&m, &f), v);
                    break;
                // Any other type, such as enums or 64-bit integers, fails the test; FAIL() also
                // returns from this function.
                default: FAIL() << f.full_name();
            }
        }
    }
}

void check_round_trip(const Descriptor& d) {
    SCOPED_TRACE(d.full_name());
    // The generated factory yields the compiled prototype, whose New() gives an empty instance of
    // the concrete type for any descriptor.
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(&d);
    ASSERT_NE(prototype, nullptr);
    std::unique_ptr<Message> filled(prototype->New());
    fill_every_field(*filled, 0);

    const std::string ours = qel_api_proto::wire::encode(*filled);
    // Byte equality with the library's serializer requires the same field order, packing and
    // lengths, not just equivalent content.
    EXPECT_EQ(ours, filled->SerializeAsString());
    EXPECT_EQ(qel_api_proto::wire::encoded_len(*filled), ours.size());

    std::unique_ptr<Message> back(prototype->New());
    const auto result = qel_api_proto::wire::decode(ours, *back);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*filled, *back));
    // The JSON writer must also print the decoded and the original record identically.
    EXPECT_EQ(qel_api_proto::json::write(*back), qel_api_proto::json::write(*filled));

    std::unique_ptr<Message> empty(prototype->New());
    // A record with every field at its default encodes to nothing.
    EXPECT_EQ(qel_api_proto::wire::encode(*empty), "");

    // Nested types are checked by recursion but are not counted in records at the caller.
    for (int i = 0; i < d.nested_type_count(); ++i) check_round_trip(*d.nested_type(i));
}

TEST(RoundTrip, EveryRecordOfEveryPackage) {
    // Touch one record per file so the generated descriptors are registered.
    const Descriptor* anchors[] = {
        qel::msp::Attitude::descriptor(),     qel::nav::Vector3::descriptor(),
        qel::vis::ImageData::descriptor(),    qel::config::Config::descriptor(),
        qel::observer::ReadyResponse::descriptor(), qel::dxl::DxlPingRequest::descriptor(),
    };
    // records counts only top-level types, so the expected total changes whenever a message is
    // added to or removed from any of the six files.
    int records = 0;
    for (const Descriptor* anchor : anchors) {
        const auto* file = anchor->file();
        for (int i = 0; i < file->message_type_count(); ++i) {
            check_round_trip(*file->message_type(i));
            ++records;
        }
    }
    EXPECT_EQ(records, 43 + 15 + 6 + 30 + 5 + 31);
}

}  // namespace
