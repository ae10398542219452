/*
 * Checks json::write on whole records, json::append_number on doubles, and json::append_field
 * against the whole-record output. Records come from make, sometimes with a lambda that sets
 * fields on the new record. The expected texts show keys sorted by byte and every field written,
 * defaults included. They also show absent nested records and non-finite numbers as null, bytes as
 * arrays of numbers, and float fields widened to double before printing.
 */
#include "proto/json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "qel/config.pb.h"
#include "qel/dxl.pb.h"
#include "qel/msp.pb.h"
#include "qel/nav.pb.h"
#include "qel/vis.pb.h"
#include "support/records.hpp"

namespace {

namespace json = qel_api_proto::json;

using qel_test_support::make;
using qel_test_support::Make;

// A float NaN, used to show that a NaN in a float field is written as null.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each row compares write's whole output, so key order, spacing and number forms must all match
// exactly.
TEST(JsonWrite, RecordForms) {
    const struct {
        const char* name;
        Make record;
        const char* expected;
    } cases[] = {
        {"keys in byte order", make<qel::msp::Attitude>([](auto& m) {
             // Set in the order roll, pitch, yaw, but written as pitch, roll, yaw because keys are
             // sorted.
             m.set_roll(10);
             m.set_pitch(-5);
             m.set_yaw(180);
         }),
         R"({"pitch":-5,"roll":10,"yaw":180})"},
        {"empty record", make<qel::msp::SetDataStatus>(), "{}"},
        {"empty list", make<qel::msp::Motor>(), R"({"motors":[]})"},
        {"defaults written", make<qel::msp::BoardInfo>(),
         R"({"board_identifier":"","comm_capabilities":0,"hardware_revision":0,"osd_support":0,)"
         R"("target_name":"","target_name_length":0})"},
        {"list of records", make<qel::msp::LedStripModeColors>([](auto& m) { m.add_mode_color()->set_mode_index(2); }),
         R"({"mode_color":[{"color_index":0,"direction_or_special_index":0,"mode_index":2}]})"},
        {"LedStrip order", make<qel::msp::LedStrip>(),
         R"({"color":0,"direction":0,"function":0,"overlay":0,"params":0,"x":0,"y":0})"},
        {"bytes as numbers", make<qel::vis::ImageData>([](auto& m) { m.set_data(std::string("\x00\xff", 2)); }),
         R"({"data":[0,255],"height":0,"width":0})"},
        {"empty image", make<qel::vis::ImageData>(), R"({"data":[],"height":0,"width":0})"},
        {"underscore sorts before letters", make<qel::vis::QRCodeData::QRCode>([](auto& m) { m.set_pos_x(-5); }),
         R"({"data":"","pos_x":-5,"pos_y":0})"},
        {"widened floats, NaN null", make<qel::vis::BlobData::Blob>([](auto& m) { m.set_size(kNaN); }),
         R"({"id":0,"pos_x":0,"pos_y":0,"size":null})"},
        {"absent message null, empty floats 0.0", make<qel::vis::CameraParameters>(),
         R"({"brightness":0.0,"contrast":0.0,"fps":0,"height":0,"intrinsics":null,"saturation":0.0,"width":0})"},
        {"present empty message", make<qel::vis::CameraParameters::Intrinsics>(),
         R"({"cx":0,"cy":0,"distortion":[],"fx":0,"fy":0})"},
        {"nested sections", make<qel::config::MppiTau>([](auto& m) {
             // 0.2f widened to double prints as 0.20000000298023224, the float's exact value shown
             // as a double, while the NaN in angular prints as null.
             m.set_velocity(0.2f);
             m.set_angular(kNaN);
         }),
         R"({"angular":null,"velocity":0.20000000298023224})"},
        {"config all sections absent", make<qel::config::Config>(),
         R"({"logger":null,"msp":null,"navigation":null,"project":null,"vision":null})"},
        {"present empty section", make<qel::config::VisionConfig>([](auto& m) { m.mutable_camera(); }),
         R"({"aruco":null,"blob":null,"camera":{"url":""},"grpc":null})"},
        {"signed lists", make<qel::config::ColorFilter>([](auto& m) { m.add_upper(-1); }),
         R"({"lower":[],"name":"","upper":[-1]})"},
        {"digit sorts before underscore", make<qel::dxl::TemperatureSensorData>(),
         R"({"humidity_dec":0,"humidity_int":0,"temp16":0,"temp_dec":0,"temp_int":0})"},
        {"dxl colour order", make<qel::dxl::ColorSensorData>(),
         R"({"blue":0,"clear":0,"color":0,"ctemp":0,"gain":0,"green":0,"hue":0,"lux":0,"red":0})"},
        {"string escapes", make<qel::nav::NavStatusResponse>([](auto& m) { m.set_status("a\"\\\n\x01я"); }),
         R"({"status":"a\"\\\n\u0001я"})"},
        {"marker without its optional parts",
         make<qel::vis::ArucoData>([](auto& m) { m.add_markers()->set_id(3); }),
         R"({"markers":[{"center":null,"confidence":0.0,"corners":[],"dictionary":"","id":3,"orientation":null,)"
         R"("position":null,"size":0.0,"timestamp":0}]})"},
        {"empty scan", make<qel::dxl::DxlScanResponse>(), R"({"found_ids":[]})"},
        {"signed dxl reply", make<qel::dxl::BarometerData>([](auto& m) { m.set_altitude_16(-5); }),
         R"({"altitude_16":-5,"altitude_32":0,"pressure_16":0,"pressure_32":0,"temperature":0})"},
        {"double kept", make<qel::msp::Position>([](auto& m) { m.set_x(0.1); m.set_y(-2.0); }),
         R"({"x":0.1,"y":-2.0,"z":0.0})"},
    };
    // Each row makes a new record, so one row's setters never reach another row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::write(*c.record()), c.expected);
    }
}

// Every byte value, over more than one of the writer's chunks, and the
// document in one buffer of exactly its size.
TEST(JsonWrite, LargeBytesFieldWrittenOnce) {
    qel::vis::ImageData image;
    image.set_width(3);
    std::string data;
    std::string numbers;
    // Because 7 is odd, i * 7 runs through all 256 residues every 256 steps, and i / 256 shifts
    // each pass; e.g. i = 300 gives (2100 + 1) % 256 = 53.
    for (unsigned i = 0; i < 10000; ++i) {
        const unsigned byte = (i * 7 + i / 256) % 256;
        data.push_back(static_cast<char>(byte));
        numbers += (i == 0 ? "" : ",") + std::to_string(byte);
    }
    image.set_data(data);
    const std::string text = json::write(image);
    EXPECT_EQ(text, R"({"data":[)" + numbers + R"(],"height":0,"width":3})");
    // Equality holds only when no spare capacity is left after the text is built.
    EXPECT_EQ(text.capacity(), text.size());
}

// Whole values get ".0" while the decimal exponent stays from -5 to 15, e.g. 1e15 gives
// 1000000000000000.0 and 0.00001 stays fixed. Beyond that range the exponent form is used, with
// "+" only on positive exponents (1e+16, 1e-6). Infinities and NaN print null, and -0.0 keeps its
// sign.
TEST(JsonWrite, Numbers) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {static_cast<double>(0.4f), "0.4000000059604645"},
        {1.5, "1.5"},
        {3.0, "3.0"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-12.25, "-12.25"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e17, "1.5e+17"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        // Starts empty, so out holds only the number that append_number wrote.
        std::string out;
        json::append_number(out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
    }
}

// One field's value is what the whole record shows under the field's name.
TEST(JsonWrite, OneField) {
    qel::config::VisionConfig vision;
    vision.mutable_camera()->set_url("a\"b");
    auto* blob = vision.mutable_blob();
    blob->set_min_area(500.0f);
    auto* color = blob->add_color();
    color->set_name("red");
    color->add_upper(-1);
    color->add_upper(255);

    const struct {
        const google::protobuf::Message& message;
        const char* field;
        const char* expected;
    } rows[] = {
        {vision, "aruco", "null"},
        {vision, "camera", R"({"url":"a\"b"})"},
        {*blob, "min_area", "500.0"},
        {*blob, "max_blob_count", "0"},
        {*blob, "color", R"([{"lower":[],"name":"red","upper":[-1,255]}])"},
        {*color, "upper", "[-1,255]"},
        {*color, "lower", "[]"},
        {vision.camera(), "url", R"("a\"b")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        const auto* field = row.message.GetDescriptor()->FindFieldByName(row.field);
        ASSERT_NE(field, nullptr);
        // The leading "x" shows that append_field appends after existing text rather than
        // replacing it.
        std::string out = "x";
        json::append_field(out, row.message, *field);
        EXPECT_EQ(out, std::string("x") + row.expected);
        // The whole record must show the same text right after the quoted key and its colon.
        EXPECT_NE(json::write(row.message).find("\"" + std::string(row.field) + "\":" + row.expected),
                  std::string::npos);
    }
}

}  // namespace
