// The getters' length rules and reply decoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msp/grpc_service/detail/bytes.hpp"
#include "msp/grpc_service/getters.hpp"
#include "msp/grpc_service/setters.hpp"  // the LED strip word the setter packs

namespace qel_api_msp::grpc_service {
namespace {

using qel_api_utils::Bytes;

// Decodes the payload and expects a failure with code Internal, returning its text; an unexpected
// success is recorded as a test failure and returns an empty string, so the caller's comparison
// also fails.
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
    // fail and passes are plain function pointers, which captureless lambdas convert to; each
    // pointer hides its getter's own reply type, so getters of different types fit in one array.
    struct Row {
        const char* name;
        std::size_t min;
        std::string (*fail)(const Bytes&);
        bool (*passes)(const Bytes&);
        const char* text;
    };
// #getter gives the row's name for SCOPED_TRACE and getters::getter gives the object, so one macro
// argument names both.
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
    // Every min here is at least 3, so min - 1 never wraps; the payloads are all zeros, so only
    // the length decides the outcome.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(row.passes(Bytes(row.min, 0)));
        EXPECT_TRUE(row.passes(Bytes(row.min + 7, 0)));  // extra bytes ignored
        EXPECT_EQ(row.fail(Bytes(row.min - 1, 0)), row.text);
    }
}

// List replies must hold whole records and have no minimum: colours and strip configs use 4-byte
// records, so 6 and 5 bytes fail; mode colours use 3-byte records, so 7 fails and 6 gives two; an
// empty payload is an empty list.
TEST(GetterCodec, RecordListsNeedWholeRecords) {
    EXPECT_EQ(error_of(getters::get_led_colors, Bytes(6)), "Invalid led colors data length");
    EXPECT_EQ(error_of(getters::get_led_strip_config, Bytes(5)), "Invalid LED strip config data length");
    EXPECT_EQ(error_of(getters::get_led_strip_mode_color, Bytes(7)), "Invalid LED strip mode color data length");
    EXPECT_EQ(decode_reply(getters::get_led_colors, Bytes{})->colors_size(), 0);
    EXPECT_EQ(decode_reply(getters::get_led_strip_mode_color, Bytes(6))->mode_color_size(), 2);
}

TEST(GetterCodec, SignAndWidthOfFields) {
    // Signed little-endian pairs: 0x00, 0x80 is 0x8000 = -32768, and 0xFF, 0xFF is -1.
    auto att = reply_fields::attitude(Bytes{0x00, 0x80, 0xFF, 0xFF, 0x05, 0x00});
    EXPECT_EQ(att->roll(), -32768);
    EXPECT_EQ(att->pitch(), -1);
    EXPECT_EQ(att->yaw(), 5);

    // The same two bytes: unsigned in Analog, signed in BatteryState.
    auto analog = reply_fields::analog(Bytes{0, 0, 0, 0, 0, 0xFF, 0xFF});
    // Analog takes amperage from bytes 5..6 as a u16, so 0xFFFF is 65535; BatteryState takes it
    // from bytes 6..7 as an i16, giving -1.
    EXPECT_EQ(analog->amperage(), 65535u);
    auto battery = reply_fields::battery_state(Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0});
    EXPECT_EQ(battery->amperage(), -1);

    // estimated_altitude is an i32 (0xFFFFFFFE = -2), variometer an i16 (0x8010 = 32784 - 65536 =
    // -32752), and baro_altitude the last four bytes.
    auto alt = reply_fields::altitude(Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0x10, 0x80, 0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(alt->estimated_altitude(), -2);
    EXPECT_EQ(alt->variometer(), -32752);
    EXPECT_EQ(alt->baro_altitude(), 0x04030201);

    // Odd offsets of NavPoshold.
    auto pos = reply_fields::nav_poshold(Bytes{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x34, 0x12});
    // user_control_mode is byte 0, max_auto_speed bytes 1..2, max_manual_climb_rate bytes 7..8,
    // the single-byte fields bytes 9 and 10, and mc_hover_throttle bytes 11..12.
    EXPECT_EQ(pos->user_control_mode(), 7u);
    EXPECT_EQ(pos->max_auto_speed(), 0x0201u);
    EXPECT_EQ(pos->max_manual_climb_rate(), 0x0807u);
    EXPECT_EQ(pos->mc_max_bank_angle(), 9u);
    EXPECT_EQ(pos->mc_alt_hold_throttle_type(), 10u);
    EXPECT_EQ(pos->mc_hover_throttle(), 0x1234u);

    auto ex = reply_fields::status_ex(Bytes{1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 5, 0x22, 0x11, 0x44, 0x33, 9});
    // Of the sixteen bytes, profile is at index 10, cpu_load at 11..12 (0x1122), arming_flags at
    // 13..14 (0x3344), and acc_calib_axis_flags is the last byte.
    EXPECT_EQ(ex->profile(), 5u);
    EXPECT_EQ(ex->cpu_load(), 0x1122u);
    EXPECT_EQ(ex->arming_flags(), 0x3344u);
    EXPECT_EQ(ex->acc_calib_axis_flags(), 9u);

    // North is the i32 at bytes 6..9 and velocity up is the i16 in the last two bytes; every other
    // field stays zero.
    Bytes pose(24, 0);
    pose[6] = 0xFF, pose[7] = 0xFF, pose[8] = 0xFF, pose[9] = 0xFF;  // north = -1
    pose[22] = 0x00, pose[23] = 0x80;                                // velocity up = -32768
    auto full = reply_fields::inav_full_local_pose_v2(pose);
    EXPECT_EQ(full->local_position_north(), -1);
    EXPECT_EQ(full->local_velocity_up(), -32768);
}

TEST(GetterCodec, PositionAndVelocityAreThousandths) {
    // Each axis is a signed 32-bit count of thousandths: 0xFFFFFA24 = -1500 gives -1.5, and 1
    // gives 0.001.
    auto p = reply_fields::position(Bytes{0x24, 0xFA, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_DOUBLE_EQ(p->x(), -1.5);
    EXPECT_DOUBLE_EQ(p->y(), 0.001);
    EXPECT_DOUBLE_EQ(p->z(), 0.0);
    // 0x03E8 = 1000 gives 1.0, and 0xFFFFFC18 = -1000 gives -1.0 on z.
    auto v = reply_fields::velocity(Bytes{0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0x18, 0xFC, 0xFF, 0xFF});
    EXPECT_DOUBLE_EQ(v->x(), 1.0);
    EXPECT_DOUBLE_EQ(v->z(), -1.0);
}

TEST(GetterCodec, RcSwapsChannelsTwoAndThree) {
    const Bytes four{0xE8, 0x03, 0x4C, 0x04, 0xB0, 0x04, 0x14, 0x05};  // 1000 1100 1200 1300
    // The second payload adds one odd byte, which is dropped: still four channels.
    for (Bytes payload : {four, [&] { Bytes b = four; b.push_back(0x77); return b; }()}) {
        auto rc = reply_fields::rc(payload);
        ASSERT_TRUE(rc.ok());
        EXPECT_EQ(std::vector<int>(rc->rc_channels().begin(), rc->rc_channels().end()),
                  (std::vector<int>{1000, 1100, 1300, 1200}));
    }
    EXPECT_FALSE(decode_reply(getters::get_rc, Bytes(6)).ok());
    EXPECT_FALSE(decode_reply(getters::get_rc, Bytes{}).ok());

    // Motors have no minimum: three bytes give one u16 (0x0201) with the trailing byte dropped,
    // and empty gives none.
    auto motors = decode_reply(getters::get_motor, Bytes{1, 2, 3});
    ASSERT_EQ(motors->motors_size(), 1);
    EXPECT_EQ(motors->motors(0), 0x0201u);
    EXPECT_EQ(decode_reply(getters::get_motor, Bytes{})->motors_size(), 0);
}

TEST(GetterCodec, BoardInfoRulesAndText) {
    // Four identifier bytes, a u16 hardware revision, an osd byte, a comm byte, the name length at
    // index 8, then the name; the 18-byte minimum leaves nine bytes after the length.
    Bytes b{'T', 'N', '6', '8', 0x34, 0x12, 1, 2, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
    auto empty_name = reply_fields::board_info(b);
    ASSERT_TRUE(empty_name.ok());
    EXPECT_EQ(empty_name->board_identifier(), "TN68");
    EXPECT_EQ(empty_name->hardware_revision(), 0x1234u);
    EXPECT_EQ(empty_name->osd_support(), 1u);
    EXPECT_EQ(empty_name->comm_capabilities(), 2u);
    EXPECT_EQ(empty_name->target_name(), "");

    // Length 9 uses exactly the nine bytes after index 8; 10 runs one past the end.
    b[8] = 9;
    EXPECT_EQ(reply_fields::board_info(b)->target_name(), "abcdefghi");
    b[8] = 10;
    EXPECT_EQ(error_of(getters::get_board_info, b), "target_name_length exceeds data");

    // The fixed part is checked first, even when the name would fit.
    Bytes short_one(b.begin(), b.begin() + 12);
    // Twelve bytes are under the 18-byte minimum, so the length text wins although a 3-byte name
    // fits in bytes 9..11.
    short_one[8] = 3;
    EXPECT_EQ(error_of(getters::get_board_info, short_one), "Invalid board info data length");

    // Identifier bytes are text: NUL kept, invalid UTF-8 replaced.
    Bytes nul = b;
    nul[3] = 0, nul[8] = 0;
    EXPECT_EQ(reply_fields::board_info(nul)->board_identifier(), std::string("TN6\0", 4));
    Bytes bad = nul;
    // 0xFF can never start a UTF-8 sequence, so it alone becomes U+FFFD, encoded as EF BF BD.
    bad[0] = 0xFF, bad[1] = 'A', bad[2] = 'B', bad[3] = 'C';
    EXPECT_EQ(reply_fields::board_info(bad)->board_identifier(), "\xEF\xBF\xBD" "ABC");
}

TEST(GetterCodec, TextFields) {
    // Fixed widths: 11 date bytes, 8 time bytes and 7 revision bytes make the 26-byte minimum.
    Bytes build(26);
    std::string text = "Dec 12 2026" "14:05:33" "abc1234";
    std::copy(text.begin(), text.end(), build.begin());
    auto info = reply_fields::build_info(build);
    EXPECT_EQ(info->build_date(), "Dec 12 2026");
    EXPECT_EQ(info->build_time(), "14:05:33");
    EXPECT_EQ(info->git_revision(), "abc1234");
    EXPECT_EQ(decode_reply(getters::get_name, Bytes{})->craft_name(), "");
    // A name has no minimum, and a trailing NUL is kept, not trimmed.
    EXPECT_EQ(decode_reply(getters::get_name, Bytes{'q', ' ', 0})->craft_name(), std::string("q \0", 3));
}

TEST(GetterCodec, Utf8LossyReplacesMaximalSubparts) {
    struct Row {
        Bytes in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Row rows[] = {
        {{0xFF, 'A'}, r + "A"},
        {{0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
        {{0xE2, 0x82, 'A'}, r + "A"},          // truncated sequence: one replacement
        {{0xED, 0xA0, 0x80}, r + r + r},       // surrogate: each byte on its own
        {{0xF0, 0x9F, 0x98}, r},               // cut at the end
        {{0xC0, 0xAF}, r + r},                 // overlong lead byte
    };
    for (const auto& row : rows) EXPECT_EQ(detail::utf8_lossy(row.in), row.out);
}

TEST(GetterCodec, LedWordsAndRecords) {
    // Four bytes form one little-endian word, 0x87654321, split into bit fields from the low end:
    // y is the lowest nibble, 1, x the next, 2, and params the top nibble, 8.
    auto leds = reply_fields::led_strip_config(Bytes{0x21, 0x43, 0x65, 0x87});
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

    // Hue is a u16 (0x012C = 300), followed by one byte each for saturation and value: four bytes
    // per colour.
    auto colors = reply_fields::led_colors(Bytes{0x2C, 0x01, 0x80, 0xFF});
    EXPECT_EQ(colors->colors(0).hue(), 300u);
    EXPECT_EQ(colors->colors(0).saturation(), 128u);
    EXPECT_EQ(colors->colors(0).value(), 255u);

    // Bytes 5..8 are the little-endian float 0x42C80000 = 100.0; bytes 9..12 are an i32, all ones
    // = -1.
    auto baro = reply_fields::sensor_barometer_v2(Bytes{1, 0, 0, 0, 0, 0x00, 0x00, 0xC8, 0x42, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_FLOAT_EQ(baro->pressurepa(), 100.0f);
    EXPECT_EQ(baro->temp(), -1);

    // rssi is an optional twentieth byte: 19 bytes decode with rssi 0, and a twentieth gives 77.
    Bytes analog(19, 0);
    EXPECT_EQ(reply_fields::inav_analog_v2(analog)->rssi(), 0u);
    analog.push_back(77);
    EXPECT_EQ(reply_fields::inav_analog_v2(analog)->rssi(), 77u);
}

}  // namespace
}  // namespace qel_api_msp::grpc_service
