/*
 * Checks the MSP encoder and decoder against frames built by hand in the helpers below: a
 * CRC-8/DVB-S2 fold for v2 frames and an XOR checksum for v1 frames. The encoder tests cover where
 * v1 gives way to v2 by code or payload size, and the size limits. The decoder tests feed byte
 * streams, whole or split across calls, with noise and stray header bytes mixed in. A frame with a
 * bad checksum or the error direction is still emitted, with its flags set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msp/codec/decode.hpp"
#include "msp/codec/encode.hpp"

using qel_api_msp::codec::crc8_dvb_s2;
using qel_api_msp::codec::Decoder;
using qel_api_msp::codec::Encoder;
using qel_api_msp::codec::MSPMessage;
using qel_api_utils::IoErrorKind;
using qel_api_utils::Bytes;

namespace {

// Folds crc8_dvb_s2 over the bytes from index from onward, starting from 0.
std::uint8_t crc(const Bytes& b, std::size_t from = 0) {
    std::uint8_t c = 0;
    for (std::size_t i = from; i < b.size(); ++i) c = crc8_dvb_s2(c, b[i]);
    return c;
}

// Starting at index 3 leaves "$X<" out of the CRC, so it covers the flag, code, size and payload.
Bytes with_crc(Bytes b) {
    b.push_back(crc(b, 3));
    return b;
}

// The checksum is the XOR of every byte from the size byte through the end of the payload. For
// example, an empty reply of code 108 has size 0 and code 0x6C, so its checksum is 0x6C.
Bytes v1_reply(std::uint8_t dir, std::uint8_t code, const Bytes& payload) {
    Bytes f = {'$', 'M', dir, static_cast<std::uint8_t>(payload.size()), code};
    f.insert(f.end(), payload.begin(), payload.end());
    std::uint8_t x = 0;
    for (std::size_t i = 3; i < f.size(); ++i) x ^= f[i];
    f.push_back(x);
    return f;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// 0xBC is the standard check value of CRC-8/DVB-S2 over the ASCII string "123456789".
TEST(Crc8DvbS2, CheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(crc(Bytes(check.begin(), check.end())), 0xBC);
}

TEST(Encoder, Frames) {
    const Bytes p254(254, 0xAB);
    const Bytes p255(255, 0x01);
    // v1 holds a code and a size up to 254. Either one at 255 switches to v2, whose 8-byte header
    // is '$','X','<', flag, code low, code high, size low, size high. For example, a 255-byte
    // payload gives a frame of 8 + 255 + 1 = 264 bytes.
    struct Row {
        const char* name;
        std::uint16_t code;
        Bytes payload;
        Bytes expected_prefix;  // header up to the payload
        std::size_t size;
    } rows[] = {
        {"empty v1", 108, {}, {0x24, 0x4D, 0x3C, 0x00, 0x6C}, 6},
        {"254/254 stays v1", 254, p254, {'$', 'M', '<', 254, 254}, 5 + 254 + 1},
        {"code 255 goes v2", 255, {}, {'$', 'X', '<', 0, 255, 0, 0, 0}, 9},
        {"255-byte payload goes v2", 1, p255, {'$', 'X', '<', 0, 1, 0, 255, 0}, 8 + 255 + 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Encoder enc;
        auto f = enc.encode(row.code, row.payload);
        ASSERT_TRUE(f.ok());
        ASSERT_EQ(f->size(), row.size);
        EXPECT_EQ(Bytes(f->begin(), f->begin() + static_cast<long>(row.expected_prefix.size())), row.expected_prefix);
    }
    Encoder enc;
    EXPECT_EQ(*enc.encode(108, {}), (Bytes{0x24, 0x4D, 0x3C, 0x00, 0x6C, 0x6C}));
    auto v2 = enc.encode(255, {});
    EXPECT_EQ(*v2, with_crc({'$', 'X', '<', 0, 255, 0, 0, 0}));
}

TEST(Encoder, V2WithFlagAndLimits) {
    Encoder enc;
    // Code 0x3000 is written little-endian as 0x00, 0x30, after the flag byte 1.
    auto f = enc.encode_v2(0x3000, {}, 1);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, with_crc({0x24, 0x58, 0x3C, 0x01, 0x00, 0x30, 0x00, 0x00}));

    // 65536 is one more than a 16-bit size can hold. encode reports InvalidInput with its own
    // text, while encode_v2 fails in a narrowing conversion with kind Other.
    const Bytes too_big(65536, 0);
    auto e1 = enc.encode(1, too_big);
    ASSERT_FALSE(e1.ok());
    EXPECT_EQ(e1.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(e1.error().text, "Size of data over that max of MSP v2 (65535 bytes)");
    auto e2 = enc.encode_v2(1, too_big, 1);
    ASSERT_FALSE(e2.ok());
    EXPECT_EQ(e2.error().kind, IoErrorKind::Other);
    EXPECT_EQ(e2.error().text, "out of range integral type conversion attempted");

    // The reused buffer must not leak bytes of a longer earlier frame.
    (void)enc.encode(5, Bytes(100, 7));
    // After a 100-byte frame, the empty frame is still exactly 6 bytes.
    EXPECT_EQ(*enc.encode(108, {}), (Bytes{0x24, 0x4D, 0x3C, 0x00, 0x6C, 0x6C}));
}

TEST(Decoder, Frames) {
    Bytes jumbo_payload(300);
    for (std::size_t i = 0; i < jumbo_payload.size(); ++i) jumbo_payload[i] = static_cast<std::uint8_t>(i);
    // The v1 jumbo form puts 255 in the size byte, then the code, then a 16-bit little-endian
    // length: 300 becomes 0x2C, 0x01. The XOR is taken from the size byte onward, so it covers all
    // of these.
    Bytes jumbo = {'$', 'M', '>', 255, 42, 300 & 0xFF, 300 >> 8};
    jumbo.insert(jumbo.end(), jumbo_payload.begin(), jumbo_payload.end());
    std::uint8_t x = 0;
    for (std::size_t i = 3; i < jumbo.size(); ++i) x ^= jumbo[i];
    jumbo.push_back(x);

    const Bytes v2 = with_crc({'$', 'X', '>', 0, 0x01, 0x30, 3, 0, 9, 8, 7});
    Bytes bad = v1_reply('>', 108, {});
    // Flipping bits of the checksum makes it wrong, and the row expects the frame to be emitted
    // with its first flag set.
    bad.back() ^= 0x55;

    struct Row {
        const char* name;
        Bytes input;
        std::vector<MSPMessage> expected;
    } rows[] = {
        {"empty v1 reply", {0x24, 0x4D, 0x3E, 0x00, 0x6C, 0x6C}, {{{}, 108, false, false}}},
        {"bad checksum still emitted", bad, {{{}, 108, true, false}}},
        {"error direction", v1_reply('!', 108, {1, 2}), {{{1, 2}, 108, false, true}}},
        {"request frame decoded too", v1_reply('<', 7, {5}), {{{5}, 7, false, false}}},
        {"jumbo v1", jumbo, {{jumbo_payload, 42, false, false}}},
        {"v2", v2, {{{9, 8, 7}, 0x3001, false, false}}},
        {"two frames in order", concat({v1_reply('>', 1, {1}), v2}),
         {{{1}, 1, false, false}, {{9, 8, 7}, 0x3001, false, false}}},
        {"noise between frames", concat({{0, 'x', '$', 'Q'}, v1_reply('>', 1, {1}), {'$', 'M', '?'}, v2}),
         {{{1}, 1, false, false}, {{9, 8, 7}, 0x3001, false, false}}},
        {"second $ restarts the header", concat({{'$'}, v1_reply('>', 108, {4})}), {{{4}, 108, false, false}}},
        {"stray $M before a frame", concat({{'$', 'M'}, v1_reply('>', 108, {4})}), {{{4}, 108, false, false}}},
        {"stray $X before a v2 frame", concat({{'$', 'X'}, v2}), {{{9, 8, 7}, 0x3001, false, false}}},
        {"incomplete frame yields nothing", {'$', 'M', '>', 3, 108, 1}, {}},
    };
    // Each row gets a fresh decoder, so no partial state carries over from the row before.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Decoder dec;
        EXPECT_EQ(dec.decode_bytes(row.input), row.expected);
    }
}

TEST(Decoder, FrameSplitAcrossCallsAndClear) {
    const Bytes f = v1_reply('>', 108, {1, 2, 3});
    Decoder dec;
    // Every byte but the last returns nothing; the frame comes out only once its checksum byte
    // arrives.
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        EXPECT_TRUE(dec.decode_bytes(Bytes{f[i]}).empty()) << "byte " << i;
    }
    auto out = dec.decode_bytes(Bytes{f.back()});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, (Bytes{1, 2, 3}));

    // A frame in progress is forgotten on clear().
    dec.decode_bytes(Bytes(f.begin(), f.begin() + 4));
    dec.clear();
    // After clear(), the rest of the frame starts with the code byte and has no '$', so nothing is
    // decoded from it.
    EXPECT_TRUE(dec.decode_bytes(Bytes(f.begin() + 4, f.end())).empty());
    // A whole frame fed afterwards decodes normally, which shows clear() left the decoder ready
    // for new input.
    EXPECT_EQ(dec.decode_bytes(f).size(), 1u);
}
