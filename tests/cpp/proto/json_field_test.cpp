/*
 * Checks that json::append_field writes one field's value exactly as json::write shows it inside
 * the whole record. Rows cover an absent nested record (null), a present nested record, a float,
 * an integer default, a list of records, signed lists both filled and empty, and a string holding
 * a quote.
 */
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "proto/json.hpp"
#include "qel/config.pb.h"

namespace {

namespace json = qel_api_proto::json;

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
        // out starts as "x" to show that append_field appends after existing text rather than
        // replacing it.
        std::string out = "x";
        json::append_field(out, row.message, *field);
        EXPECT_EQ(out, std::string("x") + row.expected);
        // The same text must follow the quoted key and a colon in write's output, with no space
        // after the colon.
        EXPECT_NE(json::write(row.message).find("\"" + std::string(row.field) + "\":" + row.expected),
                  std::string::npos);
    }
}

}  // namespace
