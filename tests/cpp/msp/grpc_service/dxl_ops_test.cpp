// The DXL operations' pure halves: the status texts of a status packet that
// fails its checks, reads decoded from its parameters, writes built into
// blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msp/dxl.hpp"
#include "msp/grpc_service/dxl_ops.hpp"

namespace qel_api_msp::grpc_service {
namespace {

using qel_api_utils::Bytes;

// Rows are whole status packets: two 0xFF bytes, id, length, error byte, parameters, checksum;
// length 4 carries two parameters. The checksum inverts the low byte of the sum from the id on:
// 01+04+00+34+12 = 0x4B, so 0xB4 passes and 0xB5 fails.
TEST(DxlCodec, StatusPacketChecks) {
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
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = dxl::parse_status_packet(row.packet);
        if (!row.error) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, row.params);
        } else {
            ASSERT_FALSE(r.ok());
            // Failures reach their text through dxl_status with the "DXL: " prefix; the device's
            // error byte shows as StatusError(4).
            EXPECT_EQ(dxl_status(r.error()).text, std::string("DXL: ") + row.error);
        }
    }
}

// Parameters are little-endian, and the pots read overlapping pairs: bytes 1,2 give 0x0201 = 513,
// and bytes 2,3 give 0x0302 = 770.
TEST(DxlCodec, DeviceReadMappings) {
    auto joy = decode_read(dxl_reads::read_joystick, Bytes{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(joy->pot_x0(), 513u);
    EXPECT_EQ(joy->pot_x1(), 770u);
    EXPECT_EQ(joy->pot_y0(), 1027u);
    EXPECT_EQ(joy->pot_y1(), 1284u);
    EXPECT_EQ(joy->button(), 6u);

    // temp16 reads the first two bytes as signed: 0x10, 0xFF is 0xFF10 = -240.
    auto temp = decode_read(dxl_reads::read_temperature_sensor, Bytes{0x10, 0xFF, 0, 0, 0xF6, 0, 5, 1, 1, 1, 1, 1});
    EXPECT_EQ(temp->humidity_int(), 16u);
    EXPECT_EQ(temp->humidity_dec(), 255u);
    EXPECT_EQ(temp->temp_int(), 246);
    EXPECT_EQ(temp->temp_dec(), 5u);
    EXPECT_EQ(temp->temp16(), -240);

    // result_0 is bytes 1..2 (0x1234 = 4660), result_1 is byte 2 alone, and the timeout is bytes
    // 3..4 (0x5678 = 22136).
    auto us = decode_read(dxl_reads::read_ultrasonic, Bytes{0x09, 0x34, 0x12, 0x78, 0x56});
    EXPECT_EQ(us->result_0(), 4660u);
    EXPECT_EQ(us->result_1(), 18u);
    EXPECT_EQ(us->measurement_timeout(), 22136u);

    // All-ones bytes give -1 when read signed and 65535 when read as unsigned 16-bit.
    Bytes baro(19, 0);
    for (int i = 4; i < 12; ++i) baro[i] = 0xFF;
    auto b = decode_read(dxl_reads::read_barometer, baro);
    EXPECT_EQ(b->altitude_32(), -1);
    EXPECT_EQ(b->pressure_16(), 65535u);
    EXPECT_EQ(b->altitude_16(), -1);

    Bytes dc2(16, 0);
    // 0x00, 0x80 at index 8 is the smallest i16, -32768; 0xFF, 0xFF at index 12 is -1.
    dc2[8] = 0x00, dc2[9] = 0x80, dc2[12] = 0xFF, dc2[13] = 0xFF, dc2[14] = 5;
    auto d = decode_read(dxl_reads::read_driver_dc2_ch, dc2);
    EXPECT_EQ(d->m1_encoder(), -32768);
    EXPECT_EQ(d->m2_encoder(), -1);
    EXPECT_EQ(d->m2_preset_speed(), 5);

    // 1, 0, 0, 0x80 is 0x80000001 = 2147483649 unsigned; the fifth byte is ignored.
    EXPECT_EQ(decode_read(dxl_reads::read_ir_encoder, Bytes{1, 0, 0, 0x80, 9})->count(), 2147483649u);
    auto tilt = decode_read(dxl_reads::read_tilt_sensor, Bytes{5, 0xF0});
    EXPECT_EQ(tilt->y(), 240u);
}

// Each read has a fixed minimum; 16 of the colour sensor's 17 bytes is refused with Internal
// instead of being read past the end, and the button takes only its first byte.
TEST(DxlCodec, ShortParametersAreRefusedNotIndexed) {
    EXPECT_TRUE(decode_read(dxl_reads::read_color_sensor, Bytes(17)).ok());
    auto short_color = decode_read(dxl_reads::read_color_sensor, Bytes(16));
    ASSERT_FALSE(short_color.ok());
    EXPECT_EQ(short_color.error().code, qel_api_utils::ErrorCode::Internal);
    EXPECT_EQ(short_color.error().text, "DXL: ColorSensorData needs 17 parameter bytes, got 16");
    EXPECT_FALSE(decode_read(dxl_reads::read_button, Bytes{}).ok());
    EXPECT_EQ(decode_read(dxl_reads::read_button, Bytes{7, 8, 9})->data(), 7u);
}

TEST(DxlCodec, WriteBlocks) {
    qel::dxl::WriteLedRgbRequest rgb;
    // Green goes first; with red 300 and green 256 both too large, the text names green.
    rgb.set_red(1), rgb.set_green(2), rgb.set_blue(3);
    EXPECT_EQ(*build::led_rgb(rgb), (Bytes{2, 1, 3}));  // green first
    rgb.set_red(300), rgb.set_green(256);
    EXPECT_EQ(build::led_rgb(rgb).error().text, "green must fit in u8");

    qel::dxl::WriteBuzzerRequest buzz;
    buzz.set_frequency(65535), buzz.set_power(255);
    EXPECT_EQ(*build::buzzer(buzz), (Bytes{0xFF, 0xFF, 0xFF}));
    buzz.set_power(256);
    EXPECT_EQ(build::buzzer(buzz).error().text, "power must fit in u8");

    qel::dxl::WriteDriverDc1ChRequest dc1;
    // -1 becomes the two's-complement pair 0xFF, 0xFF; 40000 exceeds the i16 maximum, 32767.
    dc1.set_power(-1), dc1.set_goal_speed(40000);
    EXPECT_EQ(*build::dc1_power(dc1), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(build::dc1_goal_speed(dc1).error().text, "goal_speed must fit in i16");

    qel::dxl::WriteDriverDc2ChRequest dc2;
    // m1_power accepts -1, but m2_power is checked as a u16, so 65535 fits and -1 is refused; both
    // encode as 0xFF, 0xFF.
    dc2.set_m1_power(-1), dc2.set_m2_power(65535);
    EXPECT_EQ(*build::dc2_power(dc2), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    dc2.set_m2_power(-1);
    EXPECT_EQ(build::dc2_power(dc2).error().text, "m2_power must fit in u16");

    // The colour sensor configuration writes three blocks, the second at address 44; the encoder
    // reset writes the single byte 1.
    EXPECT_EQ(dxl_writes::write_color_sensor_config.blocks.size(), 3u);
    EXPECT_EQ(dxl_writes::write_color_sensor_config.blocks[1].address, 44);
    EXPECT_EQ(*build::ir_encoder_reset(qel::dxl::DxlDeviceRequest{}), (Bytes{1}));
}

}  // namespace
}  // namespace qel_api_msp::grpc_service
