// The pure halves of the MSP and DXL operations: payload decoders, payload
// builders, range checks and the Dynamixel status-packet check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msp/dxl.hpp"
#include "msp/grpc_service/checks.hpp"
#include "msp/grpc_service/detail/bytes.hpp"
#include "msp/grpc_service/dxl_ops.hpp"
#include "msp/grpc_service/getters.hpp"
#include "msp/grpc_service/setters.hpp"

namespace qel_api_msp::grpc_service {
namespace {

using qel_api_utils::Bytes;

// Decodes a payload that must fail, checks the error is Internal and returns its text; on an
// unexpected success it returns an empty string, so the caller's comparison fails as well.
template <class Rep>
std::string error_of(const Getter<Rep>& g, const Bytes& payload) {
    auto r = decode_reply(g, payload);
    EXPECT_FALSE(r.ok());
    if (r.ok()) return {};
    EXPECT_EQ(r.error().code, qel_api_utils::ErrorCode::Internal);
    return r.error().text;
}

// Every getter with a length rule: the shortest payload decodes, one byte
// less fails with the getter's own text.
TEST(GetterCodec, MinimumLengthsAndTexts) {
    // The getters have different reply types, so each row holds plain function pointers made from
    // capture-less lambdas instead of the getter itself.
    struct Row {
        const char* name;
        std::size_t min;
        std::string (*fail)(const Bytes&);
        bool (*passes)(const Bytes&);
        const char* text;
    };
// Stringizes the getter's name for SCOPED_TRACE and wraps getters::getter in a failing and a
// passing lambda.
#define ROW(getter, min, text)                                                                   \
    Row {                                                                                        \
        #getter, min, [](const Bytes& b) { return error_of(getters::getter, b); },               \
            [](const Bytes& b) { return decode_reply(getters::getter, b).ok(); }, text           \
    }
    const Row rows[] = {
        ROW(get_status, 11, "Invalid status data length"),
        ROW(get_status_ex, 16, "Invalid status ex data length"),
        ROW(get_sensor_status, 9, "Invalid sensor status data length"),
        ROW(get_attitude, 6, "Invalid attitude data length"),
        ROW(get_altitude, 10, "Invalid altitude data length"),
        ROW(get_sonar_altitude, 4, "Invalid sonar altitude data length"),
        ROW(get_imu_data, 18, "Invalid IMU data length"),
        ROW(get_analog, 7, "Invalid analog data length"),
        ROW(get_battery_state, 11, "Invalid battery state data length"),
        ROW(get_rc, 8, "Invalid RC data length"),
        ROW(get_nav_status, 7, "Invalid nav status data length"),
        ROW(get_nav_poshold, 13, "Invalid nav poshold data length"),
        ROW(get_position, 12, "Invalid position data length"),
        ROW(get_velocity, 12, "Invalid velocity data length"),
        ROW(get_api_version, 3, "Invalid API version data length"),
        ROW(get_fc_version, 3, "Invalid FC version data length"),
        ROW(get_board_info, 18, "Invalid board info data length"),
        ROW(get_build_info, 26, "Invalid build info data length"),
        ROW(get_uid, 12, "Invalid UID data length"),
        ROW(get_sensor_rangefinder_v2, 5, "Invalid sensor rangefinder data length"),
        ROW(get_sensor_optic_flow_v2, 9, "Invalid optical flow data length"),
        ROW(get_sensor_barometer_v2, 13, "Invalid barometer data length"),
        ROW(get_inav_optical_flow_v2, 9, "Invalid INAV optical flow data data length"),
        ROW(get_inav_analog_v2, 19, "Invalid INAV analog data length"),
        ROW(get_inav_full_local_pose_v2, 24, "Invalid inav full local pose data length"),
    };
#undef ROW
    // Every listed minimum is at least 3, so row.min - 1 never wraps below zero.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(row.passes(Bytes(row.min, 0)));
        EXPECT_TRUE(row.passes(Bytes(row.min + 7, 0)));  // extra bytes ignored
        EXPECT_EQ(row.fail(Bytes(row.min - 1, 0)), row.text);
    }
}

TEST(GetterCodec, RecordListsNeedWholeRecords) {
    // Colors come in 4-byte records, strip configs in 4-byte words and mode colors in 3-byte
    // records: 6, 5 and 7 bytes each leave a partial record and fail.
    EXPECT_EQ(error_of(getters::get_led_colors, Bytes(6)), "Invalid led colors data length");
    EXPECT_EQ(error_of(getters::get_led_strip_config, Bytes(5)), "Invalid LED strip config data length");
    EXPECT_EQ(error_of(getters::get_led_strip_mode_color, Bytes(7)), "Invalid LED strip mode color data length");
    // An empty list has no minimum and decodes to zero records; 6 bytes of mode colors give 2
    // records.
    EXPECT_EQ(decode_reply(getters::get_led_colors, Bytes{})->colors_size(), 0);
    EXPECT_EQ(decode_reply(getters::get_led_strip_mode_color, Bytes(6))->mode_color_size(), 2);
}

TEST(GetterCodec, SignAndWidthOfFields) {
    // Little-endian int16s: 0x8000 is -32768, 0xFFFF is -1, 0x0005 is 5.
    auto att = decode::attitude(Bytes{0x00, 0x80, 0xFF, 0xFF, 0x05, 0x00});
    EXPECT_EQ(att->roll(), -32768);
    EXPECT_EQ(att->pitch(), -1);
    EXPECT_EQ(att->yaw(), 5);

    // The same two bytes: unsigned in Analog, signed in BatteryState.
    auto analog = decode::analog(Bytes{0, 0, 0, 0, 0, 0xFF, 0xFF});
    // Analog reads amperage unsigned at bytes 5-6; BatteryState reads it signed at bytes 6-7.
    EXPECT_EQ(analog->amperage(), 65535u);
    auto battery = decode::battery_state(Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0});
    EXPECT_EQ(battery->amperage(), -1);

    // The int32 0xFFFFFFFE is -2, the int16 0x8010 is 32784 - 65536 = -32752, and baro_altitude is
    // the int32 at bytes 6-9.
    auto alt = decode::altitude(Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0x10, 0x80, 0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(alt->estimated_altitude(), -2);
    EXPECT_EQ(alt->variometer(), -32752);
    EXPECT_EQ(alt->baro_altitude(), 0x04030201);

    // Odd offsets of NavPoshold.
    auto pos = decode::nav_poshold(Bytes{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x34, 0x12});
    EXPECT_EQ(pos->user_control_mode(), 7u);
    // max_auto_speed is bytes 1-2 and max_manual_climb_rate bytes 7-8, so bytes 3-6 are read by no
    // field checked here.
    EXPECT_EQ(pos->max_auto_speed(), 0x0201u);
    EXPECT_EQ(pos->max_manual_climb_rate(), 0x0807u);
    EXPECT_EQ(pos->mc_max_bank_angle(), 9u);
    EXPECT_EQ(pos->mc_alt_hold_throttle_type(), 10u);
    EXPECT_EQ(pos->mc_hover_throttle(), 0x1234u);

    // A 16-byte payload, the minimum: profile at byte 10, cpu_load at 11-12, arming_flags at
    // 13-14, acc_calib_axis_flags at byte 15.
    auto ex = decode::status_ex(Bytes{1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 5, 0x22, 0x11, 0x44, 0x33, 9});
    EXPECT_EQ(ex->profile(), 5u);
    EXPECT_EQ(ex->cpu_load(), 0x1122u);
    EXPECT_EQ(ex->arming_flags(), 0x3344u);
    EXPECT_EQ(ex->acc_calib_axis_flags(), 9u);

    // north is the int32 at bytes 6-9 and velocity up the int16 at bytes 22-23, the last two of
    // the 24-byte minimum.
    Bytes pose(24, 0);
    pose[6] = 0xFF, pose[7] = 0xFF, pose[8] = 0xFF, pose[9] = 0xFF;  // north = -1
    pose[22] = 0x00, pose[23] = 0x80;                                // velocity up = -32768
    auto full = decode::inav_full_local_pose_v2(pose);
    EXPECT_EQ(full->local_position_north(), -1);
    EXPECT_EQ(full->local_velocity_up(), -32768);
}

TEST(GetterCodec, PositionAndVelocityAreThousandths) {
    // 0xFFFFFA24 is -1500, divided by 1000 gives -1.5; 1 becomes 0.001.
    auto p = decode::position(Bytes{0x24, 0xFA, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_DOUBLE_EQ(p->x(), -1.5);
    EXPECT_DOUBLE_EQ(p->y(), 0.001);
    EXPECT_DOUBLE_EQ(p->z(), 0.0);
    // 0x03E8 is 1000, giving 1.0; z at bytes 8-11 is 0xFFFFFC18, -1000, giving -1.0.
    auto v = decode::velocity(Bytes{0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0x18, 0xFC, 0xFF, 0xFF});
    EXPECT_DOUBLE_EQ(v->x(), 1.0);
    EXPECT_DOUBLE_EQ(v->z(), -1.0);
}

TEST(GetterCodec, RcSwapsChannelsTwoAndThree) {
    const Bytes four{0xE8, 0x03, 0x4C, 0x04, 0xB0, 0x04, 0x14, 0x05};  // 1000 1100 1200 1300
    // The same four channels decode with and without a ninth odd byte; the odd byte is ignored,
    // not refused.
    for (Bytes payload : {four, [&] { Bytes b = four; b.push_back(0x77); return b; }()}) {
        auto rc = decode::rc(payload);
        ASSERT_TRUE(rc.ok());
        EXPECT_EQ(std::vector<int>(rc->rc_channels().begin(), rc->rc_channels().end()),
                  (std::vector<int>{1000, 1100, 1300, 1200}));
    }
    // RC needs the full 8 bytes; 6 bytes or none are refused.
    EXPECT_FALSE(decode_reply(getters::get_rc, Bytes(6)).ok());
    EXPECT_FALSE(decode_reply(getters::get_rc, Bytes{}).ok());

    // Motors are u16 records with no minimum: 3 bytes give one motor, 0x0201, and drop the odd
    // byte.
    auto motors = decode_reply(getters::get_motor, Bytes{1, 2, 3});
    ASSERT_EQ(motors->motors_size(), 1);
    EXPECT_EQ(motors->motors(0), 0x0201u);
    EXPECT_EQ(decode_reply(getters::get_motor, Bytes{})->motors_size(), 0);
}

TEST(GetterCodec, BoardInfoRulesAndText) {
    // Identifier is bytes 0-3, hardware revision bytes 4-5 (0x1234), osd byte 6, capabilities byte
    // 7, name length byte 8, then the name; with length 0 the name is empty.
    Bytes b{'T', 'N', '6', '8', 0x34, 0x12, 1, 2, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
    auto empty_name = decode::board_info(b);
    ASSERT_TRUE(empty_name.ok());
    EXPECT_EQ(empty_name->board_identifier(), "TN68");
    EXPECT_EQ(empty_name->hardware_revision(), 0x1234u);
    EXPECT_EQ(empty_name->osd_support(), 1u);
    EXPECT_EQ(empty_name->comm_capabilities(), 2u);
    EXPECT_EQ(empty_name->target_name(), "");

    // A length of 9 uses exactly bytes 9-17; 10 reaches past the 18 bytes and fails with its own
    // text.
    b[8] = 9;
    EXPECT_EQ(decode::board_info(b)->target_name(), "abcdefghi");
    b[8] = 10;
    EXPECT_EQ(error_of(getters::get_board_info, b), "target_name_length exceeds data");

    // The fixed part is checked first, even when the name would fit.
    Bytes short_one(b.begin(), b.begin() + 12);
    // 12 bytes would hold a 3-byte name, but the 18-byte minimum is checked before the name
    // length.
    short_one[8] = 3;
    EXPECT_EQ(error_of(getters::get_board_info, short_one), "Invalid board info data length");

    // Identifier bytes are text: NUL kept, invalid UTF-8 replaced.
    Bytes nul = b;
    // A NUL inside the identifier stays in the string instead of ending it; nul[8] = 0 empties the
    // name.
    nul[3] = 0, nul[8] = 0;
    EXPECT_EQ(decode::board_info(nul)->board_identifier(), std::string("TN6\0", 4));
    Bytes bad = nul;
    // 0xFF is never valid UTF-8, so it becomes U+FFFD, encoded as EF BF BD, and the rest is kept.
    bad[0] = 0xFF, bad[1] = 'A', bad[2] = 'B', bad[3] = 'C';
    EXPECT_EQ(decode::board_info(bad)->board_identifier(), "\xEF\xBF\xBD" "ABC");
}

TEST(GetterCodec, TextFields) {
    // Build info is three fixed text fields: date bytes 0-10, time bytes 11-18, revision bytes
    // 19-25.
    Bytes build(26);
    std::string text = "Dec 12 2026" "14:05:33" "abc1234";
    std::copy(text.begin(), text.end(), build.begin());
    auto info = decode::build_info(build);
    EXPECT_EQ(info->build_date(), "Dec 12 2026");
    EXPECT_EQ(info->build_time(), "14:05:33");
    EXPECT_EQ(info->git_revision(), "abc1234");
    // Name has no minimum: an empty payload gives an empty name, and a trailing NUL is kept.
    EXPECT_EQ(decode_reply(getters::get_name, Bytes{})->craft_name(), "");
    EXPECT_EQ(decode_reply(getters::get_name, Bytes{'q', ' ', 0})->craft_name(), std::string("q \0", 3));
}

TEST(GetterCodec, Utf8LossyReplacesMaximalSubparts) {
    struct Row {
        Bytes in;
        std::string out;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    const Row rows[] = {
        {{0xFF, 'A'}, r + "A"},
        {{0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
        {{0xE2, 0x82, 'A'}, r + "A"},          // truncated sequence: one replacement
        {{0xED, 0xA0, 0x80}, r + r + r},       // surrogate: each byte on its own
        {{0xF0, 0x9F, 0x98}, r},               // cut at the end
        {{0xC0, 0xAF}, r + r},                 // overlong lead byte
    };
    // A valid three-byte sequence is copied as is; each broken maximal subpart gives one
    // replacement, as the row notes say.
    for (const auto& row : rows) EXPECT_EQ(detail::utf8_lossy(row.in), row.out);
}

TEST(GetterCodec, LedWordsAndRecords) {
    // The word 0x87654321 splits as y bits 0-3 (1), x 4-7 (2), function 8-11 (3), overlay 12-17 (4
    // + 16 = 20), color 18-21 (9), direction 22-27 (1 + 7*4 = 29) and params 28-31 (8).
    auto leds = decode::led_strip_config(Bytes{0x21, 0x43, 0x65, 0x87});
    ASSERT_EQ(leds->leds_size(), 1);
    const auto& led = leds->leds(0);
    EXPECT_EQ(led.y(), 1u);
    EXPECT_EQ(led.x(), 2u);
    EXPECT_EQ(led.function(), 3u);
    EXPECT_EQ(led.overlay(), 20u);
    EXPECT_EQ(led.color(), 9u);
    EXPECT_EQ(led.direction(), 29u);
    EXPECT_EQ(led.params(), 8u);
    // The setter packs what the getter unpacks.
    EXPECT_EQ(build::pack_led_strip(led), 0x87654321u);

    // Each color is a little-endian u16 hue (0x012C = 300), then one byte each for saturation and
    // value.
    auto colors = decode::led_colors(Bytes{0x2C, 0x01, 0x80, 0xFF});
    EXPECT_EQ(colors->colors(0).hue(), 300u);
    EXPECT_EQ(colors->colors(0).saturation(), 128u);
    EXPECT_EQ(colors->colors(0).value(), 255u);

    // Pressure is the little-endian float at bytes 5-8, 0x42C80000 = 100.0; temp is the int32 at
    // bytes 9-12.
    auto baro = decode::sensor_barometer_v2(Bytes{1, 0, 0, 0, 0, 0x00, 0x00, 0xC8, 0x42, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_FLOAT_EQ(baro->pressurepa(), 100.0f);
    EXPECT_EQ(baro->temp(), -1);

    // rssi sits one byte past the 19-byte minimum and reads as 0 when that byte is absent.
    Bytes analog(19, 0);
    EXPECT_EQ(decode::inav_analog_v2(analog)->rssi(), 0u);
    analog.push_back(77);
    EXPECT_EQ(decode::inav_analog_v2(analog)->rssi(), 77u);
}

// --- setters ---------------------------------------------------------------

TEST(SetterCodec, PayloadsAndCheckOrder) {
    qel::msp::SetHead head;
    // 65535 is the largest u16 and packs as FF FF; 65536 is refused with the field name.
    head.set_heading(65535);
    EXPECT_EQ(*build::set_head(head), (Bytes{0xFF, 0xFF}));
    head.set_heading(65536);
    EXPECT_EQ(build::set_head(head).error().text, "heading must fit in u16");

    qel::msp::SetRawRC rc;
    // 1500 packs as DC 05; unlike the RC getter, the setter keeps the channel order as given.
    for (int v : {1500, 1500, 1000, 1500}) rc.add_rc_channels(v);
    EXPECT_EQ(*build::set_raw_rc(rc), (Bytes{0xDC, 0x05, 0xDC, 0x05, 0xE8, 0x03, 0xDC, 0x05}));
    // One out-of-range channel refuses the whole message; a message with no channels gives an
    // empty payload.
    rc.add_rc_channels(-1);
    EXPECT_EQ(build::set_raw_rc(rc).error().text, "rc_channel must fit in u16");
    EXPECT_TRUE(build::set_raw_rc(qel::msp::SetRawRC{})->empty());

    qel::msp::SetMotor motor;
    // The third value, 70000, is past u16, so the motor list is refused.
    for (unsigned v : {1000u, 1100u, 70000u}) motor.add_motor_values(v);
    EXPECT_EQ(build::set_motor(motor).error().text, "motor_value must fit in u16");

    qel::msp::SetLedColors colors;
    // The checks run in order: color present, then color_index, then hue, so each fix exposes the
    // next error.
    colors.set_color_index(300);
    EXPECT_EQ(build::set_led_colors(colors).error().text, "Missing color");  // presence first
    colors.mutable_color()->set_hue(70000);
    EXPECT_EQ(build::set_led_colors(colors).error().text, "color_index must fit in u8");
    colors.set_color_index(2);
    EXPECT_EQ(build::set_led_colors(colors).error().text, "hue must fit in u16");
    colors.mutable_color()->set_hue(300);
    colors.mutable_color()->set_saturation(255);
    colors.mutable_color()->set_value(128);
    // Payload is the index, hue as little-endian u16 (2C 01), saturation, then value.
    EXPECT_EQ(*build::set_led_colors(colors), (Bytes{0x02, 0x2C, 0x01, 0xFF, 0x80}));

    qel::msp::SetLedStripConfig strip;
    EXPECT_EQ(build::set_led_strip_config(strip).error().text, "Missing config");
    // x is masked to 4 bits, so 17 becomes 1 and lands in bits 4-7 of the word, 0x10, after the
    // index byte 3.
    strip.mutable_config()->set_x(17);  // masked to 1, never refused
    strip.set_led_index(3);
    EXPECT_EQ(*build::set_led_strip_config(strip), (Bytes{3, 0x10, 0, 0, 0}));

    qel::msp::SetLedStripModeColor mode;
    // Both fields are out of range; the error names direction_or_special_index, which is checked
    // first.
    mode.set_direction_or_special_index(256);
    mode.set_color_index(999);
    EXPECT_EQ(build::set_led_strip_mode_color(mode).error().text, "direction_or_special_index must fit in u8");

    qel::msp::SetName name;
    // The craft name is copied with no length limit: 300 characters give 300 bytes.
    name.set_craft_name(std::string(300, 'x'));
    EXPECT_EQ(build::set_name(name)->size(), 300u);
    EXPECT_EQ(setters::set_reboot_cmd.code, 68);
}

TEST(Checks, RangeTexts) {
    // Same range checks as in the request-field suite, with the same expected texts.
    EXPECT_EQ(ensure_u8(255, "red").ok(), true);
    EXPECT_EQ(ensure_u8(256, "red").error().text, "red must fit in u8");
    EXPECT_EQ(ensure_u16(static_cast<std::uint32_t>(-1), "m2_power").error().text, "m2_power must fit in u16");
    EXPECT_EQ(*ensure_i16(-32768, "power"), -32768);
    EXPECT_EQ(ensure_i16(32768, "power").error().text, "power must fit in i16");
    EXPECT_EQ(*ensure_dxl_id(253), 253);
    // Every ID from 254 up fails with InvalidArgument, including a large value whose low byte is
    // 254.
    for (std::uint32_t id : {254u, 255u, 256u, 0x100000FEu}) {
        auto r = ensure_dxl_id(id);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, qel_api_utils::ErrorCode::InvalidArgument);
        EXPECT_EQ(r.error().text, "DXL ID must be 0..253");
    }
}

// --- Dynamixel ----------------------------------------------------------------

TEST(DxlCodec, StatusPacketChecks) {
    // A null error means the packet must parse and yield params; otherwise the error's debug text,
    // after "DXL: ", must match.
    struct Row {
        const char* name;
        Bytes packet;
        const char* error;  // nullptr: valid
        Bytes params;
    };
    const Row rows[] = {
        {"read reply", {0xFF, 0xFF, 0x01, 0x04, 0x00, 0x34, 0x12, 0xB4}, nullptr, {0x34, 0x12}},
        {"other id accepted", {0xFF, 0xFF, 0x07, 0x02, 0x00, 0xF6}, nullptr, {}},
        {"trailing bytes ignored", {0xFF, 0xFF, 0x07, 0x02, 0x00, 0xF6, 0x99}, nullptr, {}},
        {"checksum", {0xFF, 0xFF, 0x01, 0x04, 0x00, 0x34, 0x12, 0xB5}, "ChecksumError", {}},
        {"device error", {0xFF, 0xFF, 0x01, 0x02, 0x04, 0xF8}, "StatusError(4)", {}},
        {"five bytes", {0xFF, 0xFF, 0x01, 0x02, 0x00}, "EmptyResponse", {}},
        {"header", {0xFF, 0xFE, 0x01, 0x02, 0x00, 0xFC}, "BadPacket", {}},
        {"length below 2", {0xFF, 0xFF, 0x01, 0x01, 0x00, 0xFD}, "BadPacket", {}},
        {"cut short", {0xFF, 0xFF, 0x01, 0x04, 0x00, 0x34, 0x12}, "BadPacket", {}},
    };
    // parse_status_packet takes a status from any id and ignores bytes past the checksum, per the
    // rows above.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = dxl::parse_status_packet(row.packet);
        if (!row.error) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, row.params);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(dxl_status(r.error()).text, std::string("DXL: ") + row.error);
        }
    }
}

TEST(DxlCodec, DeviceReadMappings) {
    // Six bytes yield 513 (0x0201, bytes 0-1), 770 (0x0302, bytes 1-2), 1027 (0x0403), 1284
    // (0x0504) and button 6 from byte 5.
    auto joy = decode_read(dxl_reads::read_joystick, Bytes{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(joy->pot_x0(), 513u);
    EXPECT_EQ(joy->pot_x1(), 770u);
    EXPECT_EQ(joy->pot_y0(), 1027u);
    EXPECT_EQ(joy->pot_y1(), 1284u);
    EXPECT_EQ(joy->button(), 6u);

    // Humidity parts come from bytes 0 and 1, temp_int from byte 4, temp_dec from byte 6; temp16
    // is the int16 at bytes 0-1, 0xFF10 = -240.
    auto temp = decode_read(dxl_reads::read_temperature_sensor, Bytes{0x10, 0xFF, 0, 0, 0xF6, 0, 5, 1, 1, 1, 1, 1});
    EXPECT_EQ(temp->humidity_int(), 16u);
    EXPECT_EQ(temp->humidity_dec(), 255u);
    EXPECT_EQ(temp->temp_int(), 246);
    EXPECT_EQ(temp->temp_dec(), 5u);
    EXPECT_EQ(temp->temp16(), -240);

    // result_0 is 0x1234 from bytes 1-2, result_1 is 0x12 from byte 2, and the timeout is 0x5678
    // from bytes 3-4.
    auto us = decode_read(dxl_reads::read_ultrasonic, Bytes{0x09, 0x34, 0x12, 0x78, 0x56});
    EXPECT_EQ(us->result_0(), 4660u);
    EXPECT_EQ(us->result_1(), 18u);
    EXPECT_EQ(us->measurement_timeout(), 22136u);

    // Bytes 4-11 all 0xFF make every field read from them -1 when signed and 65535 when unsigned.
    Bytes baro(19, 0);
    for (int i = 4; i < 12; ++i) baro[i] = 0xFF;
    auto b = decode_read(dxl_reads::read_barometer, baro);
    EXPECT_EQ(b->altitude_32(), -1);
    EXPECT_EQ(b->pressure_16(), 65535u);
    EXPECT_EQ(b->altitude_16(), -1);

    Bytes dc2(16, 0);
    // Encoders are int16s at bytes 8-9 (0x8000 = -32768) and 12-13 (-1); m2_preset_speed reads 5
    // from bytes 14-15.
    dc2[8] = 0x00, dc2[9] = 0x80, dc2[12] = 0xFF, dc2[13] = 0xFF, dc2[14] = 5;
    auto d = decode_read(dxl_reads::read_driver_dc2_ch, dc2);
    EXPECT_EQ(d->m1_encoder(), -32768);
    EXPECT_EQ(d->m2_encoder(), -1);
    EXPECT_EQ(d->m2_preset_speed(), 5);

    // 0x80000001 is read unsigned, 2147483649, and the fifth byte is ignored.
    EXPECT_EQ(decode_read(dxl_reads::read_ir_encoder, Bytes{1, 0, 0, 0x80, 9})->count(), 2147483649u);
    auto tilt = decode_read(dxl_reads::read_tilt_sensor, Bytes{5, 0xF0});
    EXPECT_EQ(tilt->y(), 240u);
}

TEST(DxlCodec, ShortParametersAreRefusedNotIndexed) {
    // A short parameter block fails with the device type and both counts in the text, instead of
    // reading past the end.
    EXPECT_TRUE(decode_read(dxl_reads::read_color_sensor, Bytes(17)).ok());
    auto short_color = decode_read(dxl_reads::read_color_sensor, Bytes(16));
    ASSERT_FALSE(short_color.ok());
    EXPECT_EQ(short_color.error().code, qel_api_utils::ErrorCode::Internal);
    EXPECT_EQ(short_color.error().text, "DXL: ColorSensorData needs 17 parameter bytes, got 16");
    // The button needs one byte and ignores the rest.
    EXPECT_FALSE(decode_read(dxl_reads::read_button, Bytes{}).ok());
    EXPECT_EQ(decode_read(dxl_reads::read_button, Bytes{7, 8, 9})->data(), 7u);
}

TEST(DxlCodec, WriteBlocks) {
    qel::dxl::WriteLedRgbRequest rgb;
    rgb.set_red(1), rgb.set_green(2), rgb.set_blue(3);
    // The block is written green, red, blue; with red and green both out of range, green is
    // reported because it is checked first.
    EXPECT_EQ(*build::led_rgb(rgb), (Bytes{2, 1, 3}));  // green first
    rgb.set_red(300), rgb.set_green(256);
    EXPECT_EQ(build::led_rgb(rgb).error().text, "green must fit in u8");

    qel::dxl::WriteBuzzerRequest buzz;
    buzz.set_frequency(65535), buzz.set_power(255);
    // Frequency is a little-endian u16 and power one byte.
    EXPECT_EQ(*build::buzzer(buzz), (Bytes{0xFF, 0xFF, 0xFF}));
    buzz.set_power(256);
    EXPECT_EQ(build::buzzer(buzz).error().text, "power must fit in u8");

    qel::dxl::WriteDriverDc1ChRequest dc1;
    dc1.set_power(-1), dc1.set_goal_speed(40000);
    // Power -1 packs as an int16, FF FF; goal_speed 40000 is past i16.
    EXPECT_EQ(*build::dc1_power(dc1), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(build::dc1_goal_speed(dc1).error().text, "goal_speed must fit in i16");

    qel::dxl::WriteDriverDc2ChRequest dc2;
    dc2.set_m1_power(-1), dc2.set_m2_power(65535);
    // m1_power is signed and m2_power unsigned, so -1 is accepted for m1 and refused for m2.
    EXPECT_EQ(*build::dc2_power(dc2), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    dc2.set_m2_power(-1);
    EXPECT_EQ(build::dc2_power(dc2).error().text, "m2_power must fit in u16");

    // This write is three blocks, the second at address 44.
    EXPECT_EQ(dxl_writes::write_color_sensor_config.blocks.size(), 3u);
    EXPECT_EQ(dxl_writes::write_color_sensor_config.blocks[1].address, 44);
    // The reset block is the single byte 1 and takes no field from the request.
    EXPECT_EQ(*build::ir_encoder_reset(qel::dxl::DxlDeviceRequest{}), (Bytes{1}));
}

}  // namespace
}  // namespace qel_api_msp::grpc_service
