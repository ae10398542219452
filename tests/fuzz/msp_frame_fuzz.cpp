// The MSP reply decoder on arbitrary link bytes.
//
// Input: the link bytes, then four bytes (taken from the end) seeding how the
// bytes are cut into reads. Properties:
// - the frames and the final state are the same whether the bytes come in
//   one read or in pieces of any size (empty reads included);
// - the frame whose end complete_frame_end reports decodes, from its "$"
//   up to that end, into exactly one frame that ends on its last byte, with
//   as many payload bytes as its header announces.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "msp/codec/decode.hpp"

namespace {

using qel_api_msp::codec::complete_frame_end;
using qel_api_msp::codec::Decoder;
using qel_api_msp::codec::DecoderState;
using qel_api_msp::codec::MSPMessage;
using Bytes = std::span<const std::uint8_t>;

bool is_direction(std::uint8_t b) { return b == '<' || b == '>' || b == '!'; }

void same_frames_whole_and_in_pieces(Bytes stream, std::uint32_t seed) {
    Decoder whole;
    const std::vector<MSPMessage> at_once = whole.decode_bytes(stream);

    Decoder pieces;
    std::vector<MSPMessage> piecewise;
    std::minstd_rand cut(seed);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min<std::size_t>(cut() % 17, stream.size() - at);
        for (auto& m : pieces.decode_bytes(stream.subspan(at, n))) piecewise.push_back(std::move(m));
        at += n;
    }
    QEL_FUZZ_CHECK(piecewise == at_once);
    QEL_FUZZ_CHECK(pieces.state() == whole.state());
}

// The payload length a frame header announces; `frame` starts at its "$"
// and holds at least the whole header.
std::size_t announced_length(Bytes frame) {
    if (frame[1] == 'X') return frame[6] | (frame[7] << 8);
    if (frame[3] == 255) return frame[5] | (frame[6] << 8);
    return frame[3];
}

void reported_frame_decodes(Bytes stream) {
    const auto end = complete_frame_end(stream);
    if (!end) return;
    QEL_FUZZ_CHECK(*end <= stream.size());
    // A frame starts at the first "$M" or "$X" followed by a direction byte.
    std::size_t start = 0;
    for (;; ++start) {
        QEL_FUZZ_CHECK(start + 2 < *end);
        if (stream[start] == '$' && (stream[start + 1] == 'M' || stream[start + 1] == 'X') &&
            is_direction(stream[start + 2])) {
            break;
        }
    }
    const Bytes frame = stream.subspan(start, *end - start);

    Decoder decoder;
    const auto before_last = decoder.decode_bytes(frame.first(frame.size() - 1));
    QEL_FUZZ_CHECK(before_last.empty());
    const auto frames = decoder.decode_bytes(frame.last(1));
    QEL_FUZZ_CHECK(frames.size() == 1);
    QEL_FUZZ_CHECK(decoder.state() == DecoderState::Idle);
    QEL_FUZZ_CHECK(frames[0].payload.size() == announced_length(frame));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto seed = input.ConsumeIntegral<std::uint32_t>();
    const std::vector<std::uint8_t> stream = input.ConsumeRemainingBytes<std::uint8_t>();
    same_frames_whole_and_in_pieces(stream, seed);
    reported_frame_decodes(stream);
    return 0;
}
