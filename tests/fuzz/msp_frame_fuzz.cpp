// The MSP reply decoder on arbitrary link bytes.
//
// Input: the link bytes, then four bytes (taken from the end) seeding how the
// bytes are cut into reads and which frame follows them. Properties:
// - the frames and the final state are the same whether the bytes come in
//   one read or in pieces of any size (empty reads included);
// - every frame handed out with a good checksum, encoded again in each form
//   that can carry it (version 1, version 1 jumbo where the payload needs
//   it, version 2), decodes on its own into the same code and payload;
// - bytes that leave the decoder before a frame's length (noise, a stray
//   "$M" or "$X") do not cost the valid frame that follows them.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "msp/codec/decode.hpp"
#include "msp/codec/encode.hpp"

namespace {

using qel_api_msp::codec::Decoder;
using qel_api_msp::codec::DecoderState;
using qel_api_msp::codec::Encoder;
using qel_api_msp::codec::MSPMessage;
using qel_api_utils::ByteView;
using qel_api_utils::Bytes;

void same_frames_whole_and_in_pieces(ByteView stream, std::uint32_t seed, const std::vector<MSPMessage>& at_once,
                                     DecoderState final_state) {
    Decoder pieces;
    std::vector<MSPMessage> piecewise;
    std::minstd_rand cut(seed);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min<std::size_t>(cut() % 17, stream.size() - at);
        for (auto& m : pieces.decode_bytes(stream.subspan(at, n))) piecewise.push_back(std::move(m));
        at += n;
    }
    QEL_FUZZ_CHECK(piecewise == at_once);
    QEL_FUZZ_CHECK(pieces.state() == final_state);
}

// A version 1 jumbo reply: length byte 255, then the 16-bit length; the
// checksum covers everything from the length byte on. The encoder never
// writes this form, the flight controller does.
Bytes jumbo_frame(std::uint8_t code, ByteView payload) {
    const auto low = static_cast<std::uint8_t>(payload.size() & 0xFF);
    const auto high = static_cast<std::uint8_t>(payload.size() >> 8);
    Bytes frame{'$', 'M', '>', 255, code, low, high};
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::uint8_t checksum = 0;
    for (std::size_t i = 3; i < frame.size(); ++i) checksum ^= frame[i];
    frame.push_back(checksum);
    return frame;
}

// `frame` decodes on its own into exactly `expected`, ending on its last byte.
void decodes_alone(ByteView frame, const MSPMessage& expected) {
    Decoder decoder;
    QEL_FUZZ_CHECK(decoder.decode_bytes(frame.first(frame.size() - 1)).empty());
    const auto frames = decoder.decode_bytes(frame.last(1));
    QEL_FUZZ_CHECK(frames.size() == 1);
    QEL_FUZZ_CHECK(frames[0] == expected);
    QEL_FUZZ_CHECK(decoder.state() == DecoderState::Idle);
}

void good_frames_survive_encoding_again(const std::vector<MSPMessage>& frames, std::uint8_t flag) {
    Encoder encoder;
    for (const auto& frame : frames) {
        if (frame.crc_error) continue;
        // Requests go out with '<'; the decoder reads every direction alike.
        const MSPMessage expected{frame.payload, frame.code, false, false};
        const auto shortest = encoder.encode(frame.code, frame.payload);
        QEL_FUZZ_CHECK(shortest.ok());
        decodes_alone(*shortest, expected);
        const auto v2 = encoder.encode_v2(frame.code, frame.payload, flag);
        QEL_FUZZ_CHECK(v2.ok());
        decodes_alone(*v2, expected);
        if (frame.code <= 255 && frame.payload.size() >= 255) {
            decodes_alone(jumbo_frame(static_cast<std::uint8_t>(frame.code), frame.payload), expected);
        }
    }
}

// `decoder` has read the link bytes. Unless they left it inside a frame whose
// length it has read, a valid frame sent next comes out whole.
void frame_after_the_bytes_is_found(Decoder& decoder, ByteView stream, std::uint32_t seed) {
    const auto state = decoder.state();
    if (state != DecoderState::Idle && state != DecoderState::Header && state != DecoderState::Direction) return;
    const auto code = static_cast<std::uint16_t>(seed & 0xFFFF);
    const ByteView payload = stream.first(std::min<std::size_t>(stream.size(), (seed >> 16) % 300));
    Encoder encoder;
    const auto frame = (seed & 0x8000'0000) ? encoder.encode_v2(code, payload, 0) : encoder.encode(code, payload);
    QEL_FUZZ_CHECK(frame.ok());
    const auto frames = decoder.decode_bytes(*frame);
    QEL_FUZZ_CHECK(frames.size() == 1);
    QEL_FUZZ_CHECK(frames[0] == (MSPMessage{{payload.begin(), payload.end()}, code, false, false}));
    QEL_FUZZ_CHECK(decoder.state() == DecoderState::Idle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto seed = input.ConsumeIntegral<std::uint32_t>();
    const Bytes stream = input.ConsumeRemainingBytes<std::uint8_t>();

    Decoder whole;
    const std::vector<MSPMessage> frames = whole.decode_bytes(stream);
    same_frames_whole_and_in_pieces(stream, seed, frames, whole.state());
    good_frames_survive_encoding_again(frames, static_cast<std::uint8_t>(seed >> 8));
    frame_after_the_bytes_is_found(whole, stream, seed);
    return 0;
}
