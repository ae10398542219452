/*
 * Tests the Dynamixel instruction encoder and the DxlError debug texts. A packet is two 0xFF
 * bytes, the id, a length of parameter count plus two, the instruction, the parameters and one
 * checksum byte.
 */
#include <gtest/gtest.h>

#include <vector>

#include "msp/dxl.hpp"

using qel_api_msp::dxl::DxlError;
using qel_api_msp::dxl::encode_instruction;
using qel_api_utils::Bytes;

TEST(DxlInstruction, Packets) {
    struct Row {
        const char* name;
        std::uint8_t id;
        std::uint8_t instruction;
        Bytes params;
        Bytes expected;
    } rows[] = {
        {"ping", 1, 1, {}, {0xFF, 0xFF, 0x01, 0x02, 0x01, 0xFB}},
        {"read 2 bytes at 26", 1, 2, {26, 2}, {0xFF, 0xFF, 0x01, 0x04, 0x02, 0x1A, 0x02, 0xDC}},
        {"write one byte at 26", 1, 3, {26, 5}, {0xFF, 0xFF, 0x01, 0x04, 0x03, 0x1A, 0x05, 0xD8}},
        {"sum past 255 keeps the low byte", 200, 3, {200, 100}, {0xFF, 0xFF, 200, 4, 3, 200, 100, 0x04}},
    };
    // The checksum is the inverted low byte of id + length + instruction + parameters: for the
    // read row 1+4+2+26+2 = 35 = 0x23, inverted 0xDC; in the last row 507 keeps 0xFB, inverted
    // 0x04.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto packet = encode_instruction(row.id, row.instruction, row.params);
        ASSERT_TRUE(packet.ok());
        EXPECT_EQ(*packet, row.expected);
    }
}

TEST(DxlInstruction, ParameterLimit) {
    // 253 parameters give length byte 255 and 2+1+1+1+253+1 = 259 bytes; 254 would need length
    // 256, past one byte, so it is refused with bad_packet.
    auto largest = encode_instruction(1, 3, Bytes(253, 0));
    ASSERT_TRUE(largest.ok());
    EXPECT_EQ(largest->size(), 259u);
    EXPECT_EQ((*largest)[3], 255);

    auto too_many = encode_instruction(1, 3, Bytes(254, 0));
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error(), DxlError::bad_packet());
}

TEST(DxlError, DebugTexts) {
    EXPECT_EQ(DxlError::bad_packet().debug_text(), "BadPacket");
    EXPECT_EQ(DxlError::checksum_error().debug_text(), "ChecksumError");
    EXPECT_EQ(DxlError::timeout().debug_text(), "Timeout");
    EXPECT_EQ(DxlError::status_error(4).debug_text(), "StatusError(4)");
    EXPECT_EQ(DxlError::empty_response().debug_text(), "EmptyResponse");
}
