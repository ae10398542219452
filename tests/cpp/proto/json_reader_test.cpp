/*
 * Feeds request bodies through json::read_request into freshly made records and checks each row of
 * a table. An accepted body is judged by json::write of the filled record. A refused body is
 * judged by the error text and by its Syntax or Data kind. The rows show the body forms a record
 * accepts: an object keyed by exact field names, or an array giving fields in declaration order.
 * Unknown keys are skipped but must still be valid JSON. Each fault names the path to the field,
 * then the line and column.
 */
#include "proto/json_reader.hpp"

#include <string>

#include <gtest/gtest.h>

#include "proto/json.hpp"
#include "qel/dxl.pb.h"
#include "qel/msp.pb.h"
#include "qel/nav.pb.h"
#include "support/records.hpp"

namespace {

using qel_api_proto::json::JsonReadError;

using qel_test_support::make;
using qel_test_support::Make;

// One table row: the record type to read into, the body text and what the read should produce.
struct Case {
    const char* name;
    // Called once for each row to make a new record; the loop dereferences what it returns.
    Make record;
    std::string body;
    // The record's JSON form when the body is taken, else the fault's text.
    const char* expected;
    // Defaults to Taken, so accepted rows give only four members. Syntax marks malformed JSON.
    // Data marks well-formed JSON that does not fit the record, such as a duplicate key, a number
    // out of the field's range or a value of the wrong kind.
    enum { Taken, Syntax, Data } outcome = Taken;
};

TEST(JsonReadRequest, BodiesTakenAndRefused) {
    // Columns are the 1-based position of the last character read, and 0 when none has been read.
    // So an empty body fails at column 0, and {"id":1,"id":2} reports the duplicate at column 12,
    // the closing quote of the second key, before its value is read. Array bodies fill fields in
    // declaration order, not key order: [1,2,3] for a LedStripConfig sets x, y and function, and
    // missing trailing elements keep their defaults. A null nested record stays absent, while {}
    // makes it present with defaults.
    const Case cases[] = {
        // Taken.
        {"empty object", make<qel::dxl::DxlPingRequest>(), "{}", R"({"id":0})"},
        {"empty array", make<qel::msp::SetName>(), "[]", R"({"craft_name":""})"},
        {"object", make<qel::dxl::WriteLedRequest>(), R"( {"value": 2, "id":7} )", R"({"id":7,"value":2})"},
        {"array", make<qel::dxl::WriteLedRequest>(), "[7, 1]", R"({"id":7,"value":1})"},
        {"short array", make<qel::dxl::DxlScanRequest>(), "[7]", R"({"end_id":0,"start_id":7})"},
        {"unknown key skipped", make<qel::dxl::WriteLedRequest>(), R"({"id":1,"value":2,"other":[1,{"a":null}]})",
         R"({"id":1,"value":2})"},
        {"keys are case-sensitive", make<qel::dxl::DxlPingRequest>(), R"({"ID":5})", R"({"id":0})"},
        {"no lowerCamel names", make<qel::msp::SetRawRC>(), R"({"rcChannels":[1500]})", R"({"rc_channels":[]})"},
        {"deep unknown value", make<qel::dxl::DxlPingRequest>(), R"({"note":{"a":[1,{"b":null}]},"id":3})",
         R"({"id":3})"},
        {"upper bound of u32", make<qel::msp::SetLedStripConfig>(), R"({"config":{"x":4294967295}})",
         R"({"config":{"color":0,"direction":0,"function":0,"overlay":0,"params":0,"x":4294967295,"y":0},"led_index":0})"},
        {"nested array form", make<qel::msp::SetLedStripConfig>(), R"({"led_index":1,"config":[1,2,3]})",
         R"({"config":{"color":0,"direction":0,"function":3,"overlay":0,"params":0,"x":1,"y":2},"led_index":1})"},
        {"key X skipped inside config", make<qel::msp::SetLedStripConfig>(), R"({"config":{"X":4}})",
         R"({"config":{"color":0,"direction":0,"function":0,"overlay":0,"params":0,"x":0,"y":0},"led_index":0})"},
        {"null leaves color absent", make<qel::msp::SetLedColors>(), R"({"color":null,"color_index":2})",
         R"({"color":null,"color_index":2})"},
        {"empty object makes color present", make<qel::msp::SetLedColors>(), R"({"color":{}})",
         R"({"color":{"hue":0,"saturation":0,"value":0},"color_index":0})"},
        {"negative int32 in a list", make<qel::msp::SetRawRC>(), R"({"rc_channels":[-1,1500]})",
         R"({"rc_channels":[-1,1500]})"},
        {"negative int32", make<qel::dxl::WriteDriverDc1ChRequest>(), R"({"power":-2147483648})",
         R"({"goal_speed":0,"id":0,"power":-2147483648})"},
        {"integers for floats", make<qel::nav::Vector3>(), R"({"x":1,"y":-2,"z":3e0})", R"({"x":1.0,"y":-2.0,"z":3.0})"},
        {"float narrowed", make<qel::nav::AltitudeData>(), R"({"data":0.1})", R"({"data":0.10000000149011612})"},
        {"largest float", make<qel::nav::Vector2>(), "[-3.4028235e38, 3.4028235e38]",
         R"({"x":-3.4028234663852886e+38,"y":3.4028234663852886e+38})"},
        {"reboot takes any object", make<qel::msp::Reboot>(), R"({"a":1,"a":2})", "{}"},
        {"reboot takes the empty array", make<qel::msp::Reboot>(), "[ ]", "{}"},
        {"escapes decoded", make<qel::msp::SetName>(), R"({"craft_name":"a\"\u00e9\ud83d\ude00\n"})",
         "{\"craft_name\":\"a\\\"é😀\\n\"}"},

        // Syntax faults.
        {"empty body", make<qel::dxl::DxlPingRequest>(), "", "EOF while parsing a value at line 1 column 0",
         Case::Syntax},
        {"whitespace only", make<qel::dxl::DxlPingRequest>(), " \n  ", "EOF while parsing a value at line 2 column 2",
         Case::Syntax},
        {"one element too many", make<qel::dxl::DxlScanRequest>(), "[1,2,3]",
         "trailing characters at line 1 column 6", Case::Syntax},
        {"trailing comma in array", make<qel::dxl::DxlScanRequest>(), "[1,2,]", "trailing comma at line 1 column 6",
         Case::Syntax},
        {"trailing comma in object", make<qel::dxl::DxlPingRequest>(), R"({"id":1,})",
         "trailing comma at line 1 column 9", Case::Syntax},
        {"trailing comma in nested object", make<qel::msp::SetLedStripConfig>(), R"({"config":{"x":1,}})",
         "config.?: trailing comma at line 1 column 18", Case::Syntax},
        {"text after the value", make<qel::dxl::DxlPingRequest>(), R"({"id":1} x)",
         "trailing characters at line 1 column 10", Case::Syntax},
        {"skipped value must be JSON", make<qel::dxl::DxlPingRequest>(), R"({"note":[1,})",
         "note: expected value at line 1 column 12", Case::Syntax},
        {"reboot array with an element", make<qel::msp::Reboot>(), "[1]", "trailing characters at line 1 column 2",
         Case::Syntax},
        {"missing colon", make<qel::dxl::DxlPingRequest>(), R"({"id" 1})", "id: expected `:` at line 1 column 7",
         Case::Syntax},
        {"key not a string", make<qel::dxl::DxlPingRequest>(), "{id:1}", "key must be a string at line 1 column 2",
         Case::Syntax},
        {"missing comma", make<qel::dxl::DxlScanRequest>(), R"({"start_id":1 "end_id":2})",
         "expected `,` or `}` at line 1 column 15", Case::Syntax},
        {"leading zero", make<qel::dxl::DxlPingRequest>(), R"({"id":01})", "id: invalid number at line 1 column 8",
         Case::Syntax},
        {"misspelt literal", make<qel::msp::SetLedColors>(), R"({"color":nul})",
         "color: expected ident at line 1 column 13", Case::Syntax},
        {"unterminated string", make<qel::msp::SetName>(), R"({"craft_name":"ab)",
         "craft_name: EOF while parsing a string at line 1 column 17", Case::Syntax},
        {"control character", make<qel::msp::SetName>(), "{\"craft_name\":\"a\tb\"}",
         "craft_name: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17",
         Case::Syntax},
        {"bad escape", make<qel::msp::SetName>(), R"({"craft_name":"\q"})",
         "craft_name: invalid escape at line 1 column 17", Case::Syntax},
        {"lone trailing surrogate", make<qel::msp::SetName>(), R"({"craft_name":"\udc00"})",
         "craft_name: lone leading surrogate in hex escape at line 1 column 21", Case::Syntax},
        {"number out of range", make<qel::nav::AltitudeData>(), R"({"data":1e400})",
         "data: number out of range at line 1 column 13", Case::Syntax},
        {"unclosed list", make<qel::msp::SetMotor>(), R"({"motor_values":[1)",
         "motor_values: EOF while parsing a list at line 1 column 18", Case::Syntax},
        {"list separator", make<qel::msp::SetMotor>(), R"({"motor_values":[1 2]})",
         "motor_values: expected `,` or `]` at line 1 column 20", Case::Syntax},
        {"second line", make<qel::dxl::DxlPingRequest>(), "{\n  \"id\": 1,\n}", "trailing comma at line 3 column 1",
         Case::Syntax},

        // Data faults.
        {"duplicate key", make<qel::dxl::DxlPingRequest>(), R"({"id":1,"id":2})",
         "duplicate field `id` at line 1 column 12", Case::Data},
        {"duplicate before its value is read", make<qel::dxl::DxlPingRequest>(), R"({"id":1,"id":"x"})",
         "duplicate field `id` at line 1 column 12", Case::Data},
        {"duplicate in nested record", make<qel::msp::SetLedStripConfig>(), R"({"config":{"x":1,"x":2}})",
         "config: duplicate field `x` at line 1 column 20", Case::Data},
        {"null counts as given", make<qel::msp::SetLedColors>(), R"({"color":null,"color":{"hue":1}})",
         "duplicate field `color` at line 1 column 21", Case::Data},
        {"negative u32", make<qel::dxl::DxlPingRequest>(), R"({"id":-1})",
         "id: invalid value: integer `-1`, expected u32 at line 1 column 8", Case::Data},
        {"u32 overflow", make<qel::msp::SetLedStripConfig>(), R"({"config":{"x":4294967296}})",
         "config.x: invalid value: integer `4294967296`, expected u32 at line 1 column 25", Case::Data},
        {"list element", make<qel::msp::SetMotor>(), R"({"motor_values":[1000,-1]})",
         "motor_values[1]: invalid value: integer `-1`, expected u32 at line 1 column 24", Case::Data},
        {"fraction for u32", make<qel::nav::Yaw>(), R"({"data":1.5})",
         "data: invalid type: floating point `1.5`, expected u32 at line 1 column 11", Case::Data},
        {"1.0 for u32", make<qel::nav::Yaw>(), R"({"data":1.0})",
         "data: invalid type: floating point `1.0`, expected u32 at line 1 column 11", Case::Data},
        {"-0 for u32", make<qel::nav::Yaw>(), R"({"data":-0})",
         "data: invalid type: floating point `-0.0`, expected u32 at line 1 column 10", Case::Data},
        {"beyond the float range", make<qel::nav::AltitudeData>(), R"({"data":1e39})",
         "data: invalid value: floating point `1e39`, expected f32 at line 1 column 12", Case::Data},
        {"beyond the float range, negative", make<qel::nav::Vector3>(), "[0, -4e38]",
         "[1]: invalid value: floating point `-4e38`, expected f32 at line 1 column 9", Case::Data},
        {"i32 overflow", make<qel::dxl::WriteDriverDc1ChRequest>(), R"({"power":2147483648})",
         "power: invalid value: integer `2147483648`, expected i32 at line 1 column 19", Case::Data},
        {"integer for string", make<qel::msp::SetName>(), R"({"craft_name":5})",
         "craft_name: invalid type: integer `5`, expected a string at line 1 column 15", Case::Data},
        {"number at the top", make<qel::msp::SetName>(), "5",
         "invalid type: integer `5`, expected struct SetName at line 1 column 1", Case::Data},
        {"null at the top", make<qel::msp::Reboot>(), "null",
         "invalid type: null, expected struct Reboot at line 1 column 4", Case::Data},
        {"string at the top", make<qel::dxl::WriteLedRequest>(), R"("a\"b")",
         "invalid type: string \"a\\\"b\", expected struct WriteLedRequest at line 1 column 6", Case::Data},
        {"generated record name", make<qel::msp::SetRawRC>(), "true",
         "invalid type: boolean `true`, expected struct SetRawRc at line 1 column 4", Case::Data},
        {"null for u32", make<qel::dxl::DxlPingRequest>(), R"({"id":null})",
         "id: invalid type: null, expected u32 at line 1 column 10", Case::Data},
        {"object for u32 counts before its bracket", make<qel::dxl::DxlPingRequest>(), R"({"id":{}})",
         "id: invalid type: map, expected u32 at line 1 column 6", Case::Data},
        {"null for a list", make<qel::msp::SetMotor>(), R"({"motor_values":null})",
         "motor_values: invalid type: null, expected a sequence at line 1 column 20", Case::Data},
        {"wrong kind for nested record", make<qel::msp::SetLedColors>(), R"({"color":5})",
         "color: invalid type: integer `5`, expected struct LedColor at line 1 column 10", Case::Data},
        {"element of the array form", make<qel::msp::SetLedStripConfig>(), R"([1,{"x":"a"}])",
         "[1].x: invalid type: string \"a\", expected u32 at line 1 column 11", Case::Data},
        {"huge integer is floating point", make<qel::dxl::DxlPingRequest>(), R"({"id":18446744073709551616})",
         "id: invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 26", Case::Data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new record, so values set by an earlier body cannot appear in this row's
        // output.
        auto record = c.record();
        // Fills the record in place; the result is either ok or carries a JsonReadError with a
        // kind and a text.
        const auto read = qel_api_proto::json::read_request(c.body, *record);
        if (c.outcome == Case::Taken) {
            // An unexpected refusal prints its fault text, and as an ASSERT it returns from the
            // test body, so later rows do not run.
            ASSERT_TRUE(read.ok()) << read.error().text();
            // write lists every field with sorted keys and defaults included, so expected texts
            // show fields the body never named, such as "id":0 for the empty object.
            EXPECT_EQ(qel_api_proto::json::write(*record), c.expected);
            continue;
        }
        // Only the outcome is checked here; what the record holds after a refusal is not.
        ASSERT_FALSE(read.ok());
        // text() puts the field path first when there is one, e.g. "config.x:", "motor_values[1]:"
        // or "[1].x:" for the array form, and ends with the line and column.
        EXPECT_EQ(read.error().text(), c.expected);
        // Syntax and Data faults share one text format, so the kind is compared on its own.
        EXPECT_EQ(read.error().kind, c.outcome == Case::Data ? JsonReadError::Kind::Data : JsonReadError::Kind::Syntax);
    }
}

}  // namespace
