// The content-type test of JSON bodies.

#include <gtest/gtest.h>

#include "gateway/body.hpp"

namespace qel_api_gateway {
namespace {

// Accepts a json subtype or a +json suffix in any case, with optional spaces, tabs and token or
// quoted-string parameters; refuses other types, a space before the slash, a list of types, a
// parameter without a value, an unclosed quote, control characters and non-ASCII bytes.
TEST(JsonContentType, JsonAndPlusJsonOnly) {
    const struct {
        const char* value;
        bool json;
    } rows[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/vnd.example+json", true},
        {"APPLICATION/PROBLEM+JSON", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/json ;\tcharset=utf-8 ", true},
        {"application/json;", true},
        {"application/json; a=\"x\\\"y\"; b=c", true},
        // Refused.
        {"", false},
        {"text/plain", false},
        {"text/json", false},
        {"application/x-www-form-urlencoded", false},
        {"application/x-json", false},
        {"application/json+xml", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"application /json", false},
        {"application/json, text/plain", false},
        {"application/json; charset", false},
        {"application/json; charset=", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json\x01", false},
        {"application/json; name=\"\xc3\xa9\"", false},
    };
    for (const auto& row : rows) {
        // The value is printed on failure to name the failing row.
        EXPECT_EQ(is_json_content_type(row.value), row.json) << row.value;
    }
}

}  // namespace
}  // namespace qel_api_gateway
