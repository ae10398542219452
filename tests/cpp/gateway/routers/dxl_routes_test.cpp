// Every DXL route through HTTP against the gateway's main task, down to the
// Dynamixel bus of the fake flight controller behind the real MSP and DXL
// service: the answer, and the instruction packets the bus received.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "served_gateway.hpp"

namespace qel_gateway_test {
namespace {

using qel_test_support::take_log_lines;

// The frame code the fake flight controller records for each DXL instruction packet.
// `packets_since` keeps only frames with this code.
constexpr std::uint16_t kDxlInstruction = 0x3000;

// Register contents of one device, from `addr` on.
struct Registers {
    // The bus identifier of the device whose registers are set.
    std::uint8_t id;
    // The first register written. The bytes go to `addr`, `addr + 1` and so on.
    std::uint8_t addr;
    std::vector<std::uint8_t> bytes;
};

class DxlRoutes : public ServedGateway {
protected:
    // Devices 3 to 6 join devices 1 and 2 on the bus. This is why full scans find ids 1 through 6.
    void SetUp() override {
        ServedGateway::SetUp();
        // Devices 1 and 2 hold their address in registers 24..51; these
        // start all zero.
        for (const std::uint8_t id : {3, 4, 5, 6}) peers_.fc.add_dxl_device(id);
    }

    // The instruction packets the bus received since frame `from`, as hex.
    std::vector<std::string> packets_since(std::size_t from) const {
        // Frames before index `from` are skipped. Taking `frame_count()` just before a request
        // therefore isolates the packets that request caused.
        std::vector<std::string> out;
        const auto frames = peers_.fc.frames();
        for (std::size_t i = from; i < frames.size(); ++i) {
            if (frames[i].code != kDxlInstruction) continue;
            std::string text;
            // Each byte is written as two uppercase hex digits separated by single spaces, the
            // same form as the expected strings in the rows.
            for (const auto byte : frames[i].payload) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", byte);
            out.push_back(std::move(text));
        }
        return out;
    }
};

std::vector<std::string> pings(int from, int to) {
    std::vector<std::string> out;
    // Builds the expected ping packet for each id in [from, to), end excluded. The last byte is
    // computed as ~(id + 3) & 0xFF. For id 1 that is ~4 & 0xFF = 0xFB, giving "FF FF 01 02 01 FB",
    // the packet the "ping" row expects.
    for (int id = from; id < to; ++id) out.push_back(fmt::format("FF FF {:02X} 02 01 {:02X}", id, ~(id + 3) & 0xFF));
    return out;
}

struct Row {
    const char* name;
    Call call;
    Answer answer;
    std::vector<std::string> packets;  // instruction packets on the bus, in order
    std::vector<Registers> registers;  // set before the request
    // This defaults to false, so most rows run over HTTP/1.1 only.
    bool http2 = false;                // also over HTTP/2
};

TEST_F(DxlRoutes, EveryRouteReachesTheBus) {
    // A scan pings ids from `start_id` up to but not including `end_id`, so "scan" pings 0..3 and
    // finds 1..3. An empty body, or a start above the end as in [9,2], sends no packet at all.
    // Extra keys in a body are skipped.
    const Row rows[] = {
        {"ping", post("/dxl/ping", R"({"id":1})"), {200, R"({"found":true})"}, {"FF FF 01 02 01 FB"}, {}, true},
        {"ping nobody, array form", post("/dxl/ping", "[7]"), {200, R"({"found":false})"}, {"FF FF 07 02 01 F5"}},
        {"scan", post("/dxl/scan", R"({"start_id":0,"end_id":4})"), {200, R"({"found_ids":[1,2,3]})"}, pings(0, 4)},
        {"scan from zero", post("/dxl/scan", R"({"end_id":10})"), {200, R"({"found_ids":[1,2,3,4,5,6]})"},
         pings(0, 10)},
        {"scan nothing", post("/dxl/scan", "{}"), {200, R"({"found_ids":[]})"}, {}},
        {"scan an empty range", post("/dxl/scan", "[9,2]"), {200, R"({"found_ids":[]})"}, {}},
        {"tilt", post("/dxl/read_tilt_sensor", R"({"id":1})"), {200, R"({"x":26,"y":27})"},
         {"FF FF 01 04 02 1A 02 DC"}},
        {"button, other keys skipped", post("/dxl/read_button", R"({"id":1,"note":{"a":[1,2]}})"),
         {200, R"({"data":27})"}, {"FF FF 01 04 02 1B 01 DC"}, {}, true},
        {"color", post("/dxl/read_color_sensor", "[1]"),
         {200,
          R"({"blue":7966,"clear":6424,"color":40,"ctemp":8994,"gain":38,"green":7452,"hue":9508,"lux":8480,"red":6938})"},
         {"FF FF 01 04 02 18 19 C7"}},
        {"barometer, signed values",
         post("/dxl/read_barometer", R"({"id":4})"),
         {200, R"({"altitude_16":-300,"altitude_32":-2,"pressure_16":1013,"pressure_32":101325,"temperature":-15})"},
         {"FF FF 04 04 02 18 13 CA"},
         {{4, 24, {0xCD, 0x8B, 0x01, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0xF5, 0x03, 0xD4, 0xFE, 0xF1, 0xFF}}},
         true},
        {"temperature, temp16 signed and temp_int not",
         post("/dxl/read_temperature_sensor", R"({"id":4})"),
         {200, R"({"humidity_dec":255,"humidity_int":56,"temp16":-200,"temp_dec":5,"temp_int":246})"},
         {"FF FF 04 04 02 18 0C D1"},
         {{4, 24, {0x38, 0xFF, 0x00, 0x00, 0xF6, 0x00, 0x05}}}},
        {"force", post("/dxl/read_force_sensor", R"({"id":1})"), {200, R"({"force":6938})"},
         {"FF FF 01 04 02 1A 02 DC"}},
        {"light", post("/dxl/read_light_sensor", R"({"id":1})"), {200, R"({"light":6938})"},
         {"FF FF 01 04 02 1A 02 DC"}},
        {"noise", post("/dxl/read_noise_sensor", R"({"id":1})"),
         {200, R"({"detected_count":27,"detected_time":7452,"sound_data":26})"}, {"FF FF 01 04 02 1A 05 D9"}},
        {"line", post("/dxl/read_line_sensor", R"({"id":1})"), {200, R"({"line":27})"},
         {"FF FF 01 04 02 1B 01 DC"}},
        {"limit switch", post("/dxl/read_limit_switch", R"({"id":1})"), {200, R"({"state":27})"},
         {"FF FF 01 04 02 1B 01 DC"}},
        {"ir receiver", post("/dxl/read_ir_receiver", R"({"id":1})"), {200, R"({"ir_arrived":28,"ir_data":6938})"},
         {"FF FF 01 04 02 1A 03 DB"}},
        {"ir encoder, largest count", post("/dxl/read_ir_encoder", R"({"id":4})"), {200, R"({"count":4294967295})"},
         {"FF FF 04 04 02 1A 05 D6"}, {{4, 26, {0xFF, 0xFF, 0xFF, 0xFF}}}},
        {"potentiometer", post("/dxl/read_potentiometer", R"({"id":4})"), {200, R"({"value":512})"},
         {"FF FF 04 04 02 1A 02 D9"}, {{4, 26, {0x00, 0x02}}}},
        {"ultrasonic", post("/dxl/read_ultrasonic", R"({"id":1})"),
         {200, R"({"measurement_timeout":7452,"result_0":6938,"result_1":27})"}, {"FF FF 01 04 02 19 05 DA"}},
        {"joystick", post("/dxl/read_joystick", R"({"id":1})"),
         {200, R"({"button":31,"pot_x0":6938,"pot_x1":7195,"pot_y0":7452,"pot_y1":7709})"},
         {"FF FF 01 04 02 1A 06 D8"}},
        {"one-channel driver, signed", post("/dxl/read_driver_dc1_ch", R"({"id":5})"),
         {200, R"({"encoder":-1,"preset_speed":-100})"}, {"FF FF 05 04 02 18 1A C2"},
         {{5, 32, {0xFF, 0xFF, 0x9C, 0xFF}}}},
        {"two-channel driver, signed", post("/dxl/read_driver_dc2_ch", R"({"id":4})"),
         {200, R"({"m1_encoder":-1,"m1_preset_speed":300,"m2_encoder":-32768,"m2_preset_speed":32767})"},
         {"FF FF 04 04 02 18 1A C3"}, {{4, 32, {0xFF, 0xFF, 0x2C, 0x01, 0x00, 0x80, 0xFF, 0x7F}}}, true},
        {"led rgb: green first on the bus", post("/dxl/write_led_rgb", R"({"id":1,"red":255,"green":0,"blue":16})"),
         {200, R"({"success":true})"}, {"FF FF 01 06 03 1A 00 FF 10 CC"}},
        {"led", post("/dxl/write_led", R"({"id":3,"value":1,"extra":[1,2]})"), {200, R"({"success":true})"},
         {"FF FF 03 04 03 1A 01 DA"}},
        {"buzzer", post("/dxl/write_buzzer", R"({"id":2,"frequency":1000,"power":50})"),
         {200, R"({"success":true})"}, {"FF FF 02 06 03 1A E8 03 32 BD"}},
        {"power key, array form", post("/dxl/write_power_key", "[2,1000,50]"), {200, R"({"success":true})"},
         {"FF FF 02 06 03 1A E8 03 32 BD"}},
        {"one-channel driver write", post("/dxl/write_driver_dc1_ch", R"({"id":5,"power":-100,"goal_speed":300})"),
         {200, R"({"success":true})"}, {"FF FF 05 05 03 1C 9C FF 3B", "FF FF 05 05 03 28 2C 01 9D"}},
        {"two-channel driver write, array form", post("/dxl/write_driver_dc2_ch", "[6,-100,200,-300,400]"),
         {200, R"({"success":true})"}, {"FF FF 06 07 03 1C 9C FF C8 00 70", "FF FF 06 07 03 28 D4 FE 90 01 64"}, {},
         true},
        {"color sensor config", post("/dxl/write_color_sensor_config",
                                     R"({"id":3,"light":10,"black_lvl":1000,"white_lvl":200})"),
         {200, R"({"success":true})"},
         {"FF FF 03 04 03 2A 0A C1", "FF FF 03 05 03 2C E8 03 DD", "FF FF 03 04 03 2E C8 FF"}},
        {"noise sensor config", post("/dxl/write_noise_sensor_config", "[3,7]"), {200, R"({"success":true})"},
         {"FF FF 03 04 03 1E 07 D0"}},
        {"ir encoder reset", post("/dxl/write_ir_encoder_reset", R"({"id":3})"), {200, R"({"success":true})"},
         {"FF FF 03 04 03 1E 01 D6"}},
    };
    for (const Row& row : rows) {
        for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
            if (protocol == Protocol::Http2 && !row.http2) continue;
            SCOPED_TRACE(fmt::format("{} over {}", row.name, name_of(protocol)));
            // Registers are set again before each protocol's run. This makes both runs start from
            // the same device state even if a request changed it.
            for (const auto& regs : row.registers) {
                for (std::size_t i = 0; i < regs.bytes.size(); ++i) {
                    // Byte i goes to register addr + i. For {4, 26, {0x00, 0x02}}, register 26
                    // gets 0x00 and register 27 gets 0x02.
                    peers_.fc.set_dxl_register(regs.id, static_cast<std::uint8_t>(regs.addr + i), regs.bytes[i]);
                }
            }
            const std::size_t before = peers_.fc.frame_count();
            expect_answer(protocol, row.call, row.answer);
            // Both the count and the order of packets are compared, so a route that splits a write
            // into several packets must send them in the listed order.
            EXPECT_EQ(packets_since(before), row.packets);
        }
    }
    // The writes took effect on the devices.
    EXPECT_EQ(peers_.fc.dxl_register(6, 28), 0x9C);
    // The colour configuration wrote 1000 = 0x03E8 at register 0x2C = 44. Its low byte 0xE8 is
    // what register 44 holds now.
    EXPECT_EQ(peers_.fc.dxl_register(3, 44), 0xE8);
    // No row, including the ones where a device is absent, may log under the MSP target.
    EXPECT_TRUE(take_log_lines(kMspTarget).empty());
}

TEST_F(DxlRoutes, RefusedBodiesNeverReachTheService) {
    // These rows show the split: a body that is not a single JSON value gets 400 with `kParse` in
    // front, and a value of the wrong shape or range gets 422 with `kFit` in front.
    const struct {
        const char* name;
        Call call;
        Answer answer;
    } rows[] = {
        {"negative id", post("/dxl/read_button", R"({"id":-1})"),
         {422, kFit + "id: invalid value: integer `-1`, expected u32 at line 1 column 8"}},
        {"fraction", post("/dxl/read_button", R"({"id":1.5})"),
         {422, kFit + "id: invalid type: floating point `1.5`, expected u32 at line 1 column 9"}},
        {"string", post("/dxl/ping", R"({"id":"7"})"),
         {422, kFit + "id: invalid type: string \"7\", expected u32 at line 1 column 9"}},
        {"null", post("/dxl/write_led", R"({"id":null})"),
         {422, kFit + "id: invalid type: null, expected u32 at line 1 column 10"}},
        {"beyond u32", post("/dxl/read_ir_encoder", R"({"id":4294967296})"),
         {422, kFit + "id: invalid value: integer `4294967296`, expected u32 at line 1 column 16"}},
        {"bare number", post("/dxl/read_line_sensor", "5"),
         {422, kFit + "invalid type: integer `5`, expected struct DxlDeviceRequest at line 1 column 1"}},
        {"duplicate key", post("/dxl/write_led", R"({"id":1,"value":1,"value":2})"),
         {422, kFit + "duplicate field `value` at line 1 column 25"}},
        {"signed field as fraction", post("/dxl/write_driver_dc2_ch", R"({"id":6,"m1_power":1.5})"),
         {422, kFit + "m1_power: invalid type: floating point `1.5`, expected i32 at line 1 column 22"}},
        {"array too long", post("/dxl/write_driver_dc2_ch", "[6,10,20,30,40,50]"),
         {400, kParse + "trailing characters at line 1 column 16"}},
        {"two ids", post("/dxl/ping", "[7,8]"), {400, kParse + "trailing characters at line 1 column 4"}},
        {"empty body", post("/dxl/scan", ""), {400, kParse + "EOF while parsing a value at line 1 column 0"}},
        {"not JSON", {"POST", "/dxl/ping", R"({"id":1})", "text/json"},
         {415, "Expected request with `Content-Type: application/json`"}},
        {"GET", get("/dxl/read_button"), {405, ""}},
    };
    // The frame count is taken once for the whole table. A single packet from any row would make
    // the final comparison fail.
    const std::size_t before = peers_.fc.frame_count();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only HTTP/1.1 is used, since every row is refused before any service call.
        expect_answer(Protocol::Http1, row.call, row.answer);
    }
    EXPECT_EQ(peers_.fc.frame_count(), before);
    // Refused requests must not log at all, under any target.
    EXPECT_TRUE(qel_test_support::RecordingSink::installed().lines().empty());
}

TEST_F(DxlRoutes, ServiceStatusIsAnEmpty500AndOneLine) {
    // Device 6 is made to answer with error 4, which the "device error" row expects to see as
    // `StatusError(4)`.
    peers_.fc.set_dxl_error(6, 4);
    const struct {
        const char* name;
        Call call;
        // The number of packets that reach the bus. It is 0 when the service refuses the arguments
        // before sending, and 1 when a device was addressed.
        std::size_t packets;
        std::string line;
    } rows[] = {
        {"id beyond the bus", post("/dxl/ping", R"({"id":300})"), 0,
         "gRPC: code: 'Client specified an invalid argument', message: \"DXL ID must be 0..253\""},
        {"scan past the last id", post("/dxl/scan", R"({"start_id":0,"end_id":254})"), 0,
         "gRPC: code: 'Client specified an invalid argument', message: \"DXL ID must be 0..253\""},
        {"value the device cannot take", post("/dxl/write_led", R"({"id":3,"value":256})"), 0,
         "gRPC: code: 'Client specified an invalid argument', message: \"value must fit in u8\""},
        {"nobody at the id", post("/dxl/read_button", R"({"id":7})"), 1,
         "gRPC: code: 'Some requested entity was not found', message: \"DXL: empty response\""},
        {"device error", post("/dxl/write_led", R"({"id":6,"value":1})"), 1,
         "gRPC: code: 'Internal error', message: \"DXL: StatusError(4)\""},
        {"first write stays", post("/dxl/write_driver_dc1_ch", R"({"id":5,"power":100,"goal_speed":-40000})"), 1,
         "gRPC: code: 'Client specified an invalid argument', message: \"goal_speed must fit in i16\""},
    };
    for (const auto& row : rows) {
        for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
            SCOPED_TRACE(fmt::format("{} over {}", row.name, name_of(protocol)));
            const std::size_t before = peers_.fc.frame_count();
            // Every service failure becomes the same 500 with an empty body. The reason appears
            // only in the log line.
            expect_answer(protocol, row.call, {500, ""});
            EXPECT_EQ(packets_since(before).size(), row.packets);
            // Each request logs exactly one line under the MSP target, with the service's status
            // code and message.
            EXPECT_EQ(take_log_lines(kMspTarget), std::vector<std::string>{row.line});
        }
    }
    // The "first write stays" row sent the power packet before goal_speed was refused, so register
    // 28 of device 5 keeps 100. Nothing undoes an earlier write.
    EXPECT_EQ(peers_.fc.dxl_register(5, 28), 100);
}

}  // namespace
}  // namespace qel_gateway_test
