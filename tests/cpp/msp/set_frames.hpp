#pragma once
// Large SET frames that tell themselves apart (SET i carries payload bytes
// of value i + 1), and the check of what a line received of them when a
// stop cut the writing short.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "msp/codec/encode.hpp"
#include "utils/bytes.hpp"

namespace qel_msp_test {

using qel_api_utils::Bytes;

inline constexpr std::uint16_t kBigSetCode = 200;

inline Bytes big_set_payload(std::size_t i) {
    return Bytes(qel_api_msp::codec::kMaxPayloadLength, static_cast<std::uint8_t>(i + 1));
}

// The frame the link writes for SET i.
inline Bytes big_set_frame(std::size_t i) {
    qel_api_msp::codec::Encoder encoder;
    return *encoder.encode_v2(kBigSetCode, big_set_payload(i), 1);
}

// `received` holds SETs 0 .. whole-1 whole, in order, then a part of SET
// `whole` short of its end at most, and nothing after: the writing stopped
// within the frame it was on.
inline ::testing::AssertionResult whole_frames_then_a_cut(const Bytes& received, std::size_t whole) {
    std::size_t at = 0;
    for (std::size_t i = 0; i <= whole; ++i) {
        const Bytes frame = big_set_frame(i);
        const std::size_t left = received.size() - at;
        const std::size_t n = std::min(left, frame.size());
        if (!std::equal(frame.begin(), frame.begin() + static_cast<long>(n), received.begin() + static_cast<long>(at))) {
            return ::testing::AssertionFailure() << "bytes " << at << ".." << at + n << " are not those of SET " << i;
        }
        at += n;
        if (i < whole && n < frame.size()) {
            return ::testing::AssertionFailure() << "SET " << i << " is cut after " << n << " bytes";
        }
        if (i == whole && n == frame.size()) {
            return ::testing::AssertionFailure() << "SET " << i << ", the one the stop cut, arrived whole";
        }
    }
    return ::testing::AssertionSuccess() << whole << " SETs whole, then " << received.size() - at << " bytes";
}

}  // namespace qel_msp_test
