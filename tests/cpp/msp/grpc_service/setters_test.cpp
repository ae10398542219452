// The setters' payload builders and the order of their range checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msp/grpc_service/setters.hpp"

namespace qel_api_msp::grpc_service {
namespace {

using qel_api_utils::Bytes;

TEST(SetterCodec, PayloadsAndCheckOrder) {
    qel::msp::SetHead head;
    head.set_heading(65535);
    // 65535 is the largest u16 and goes out as two 0xFF bytes; 65536 is refused.
    EXPECT_EQ(*build::set_head(head), (Bytes{0xFF, 0xFF}));
    head.set_heading(65536);
    EXPECT_EQ(build::set_head(head).error().text, "heading must fit in u16");

    qel::msp::SetRawRC rc;
    for (int v : {1500, 1500, 1000, 1500}) rc.add_rc_channels(v);
    // Each channel is a little-endian u16: 1500 is 0x05DC and 1000 is 0x03E8.
    EXPECT_EQ(*build::set_raw_rc(rc), (Bytes{0xDC, 0x05, 0xDC, 0x05, 0xE8, 0x03, 0xDC, 0x05}));
    rc.add_rc_channels(-1);
    EXPECT_EQ(build::set_raw_rc(rc).error().text, "rc_channel must fit in u16");
    // No channels is not an error; it gives an empty payload.
    EXPECT_TRUE(build::set_raw_rc(qel::msp::SetRawRC{})->empty());

    qel::msp::SetMotor motor;
    for (unsigned v : {1000u, 1100u, 70000u}) motor.add_motor_values(v);
    EXPECT_EQ(build::set_motor(motor).error().text, "motor_value must fit in u16");

    qel::msp::SetLedColors colors;
    colors.set_color_index(300);
    EXPECT_EQ(build::set_led_colors(colors).error().text, "Missing color");  // presence first
    colors.mutable_color()->set_hue(70000);
    // color_index is checked before hue, so 300 is reported while hue is still 70000.
    EXPECT_EQ(build::set_led_colors(colors).error().text, "color_index must fit in u8");
    colors.set_color_index(2);
    EXPECT_EQ(build::set_led_colors(colors).error().text, "hue must fit in u16");
    colors.mutable_color()->set_hue(300);
    colors.mutable_color()->set_saturation(255);
    colors.mutable_color()->set_value(128);
    // Index 2, hue 300 (0x012C) little-endian, then the saturation and value bytes.
    EXPECT_EQ(*build::set_led_colors(colors), (Bytes{0x02, 0x2C, 0x01, 0xFF, 0x80}));

    qel::msp::SetLedStripConfig strip;
    EXPECT_EQ(build::set_led_strip_config(strip).error().text, "Missing config");
    strip.mutable_config()->set_x(17);  // masked to 1, never refused
    strip.set_led_index(3);
    // With only x set, the masked x shows as 0x10 in the byte after the index.
    EXPECT_EQ(*build::set_led_strip_config(strip), (Bytes{3, 0x10, 0, 0, 0}));

    qel::msp::SetLedStripModeColor mode;
    mode.set_direction_or_special_index(256);
    mode.set_color_index(999);
    // direction_or_special_index is checked before color_index, so 999 goes unreported.
    EXPECT_EQ(build::set_led_strip_mode_color(mode).error().text, "direction_or_special_index must fit in u8");

    qel::msp::SetName name;
    name.set_craft_name(std::string(300, 'x'));
    // A 300-byte name passes through whole, with no length cut.
    EXPECT_EQ(build::set_name(name)->size(), 300u);
    EXPECT_EQ(setters::set_reboot_cmd.code, 68);
}

}  // namespace
}  // namespace qel_api_msp::grpc_service
