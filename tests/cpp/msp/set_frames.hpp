#pragma once
// Large SET frames that tell themselves apart (SET i carries payload bytes
// of value i + 1), and the check of what a line received of the link's
// writing when a stop ended it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "msp/codec/encode.hpp"
#include "msp/detail/resync.hpp"
#include "utils/bytes.hpp"

namespace qel_msp_test {

using qel_api_utils::Bytes;

// MSP_SET_RAW_RC, the command the tests stream.
inline constexpr std::uint16_t kSetRawRc = 200;

inline Bytes big_set_payload(std::size_t i) {
    return Bytes(qel_api_msp::codec::kMaxPayloadLength, static_cast<std::uint8_t>(i + 1));
}

// The frame the link writes for a SET.
inline Bytes set_frame(std::uint16_t code, const Bytes& payload) {
    qel_api_msp::codec::Encoder encoder;
    return *encoder.encode_v2(code, payload, 1);
}

// The frame the link writes for SET i.
inline Bytes big_set_frame(std::size_t i) { return set_frame(kSetRawRc, big_set_payload(i)); }

// RC SET i of a stream: eight channels (a 25-byte frame), the third of
// them telling it from its neighbours.
inline Bytes rc_set_payload(std::size_t i) {
    const auto throttle = static_cast<std::uint16_t>(1000 + i % 1000);
    const std::uint16_t channels[] = {1500, 1500, throttle, 1500, 1000, 1000, 1000, 1000};
    Bytes out;
    for (const std::uint16_t channel : channels) {
        out.push_back(static_cast<std::uint8_t>(channel & 0xFF));
        out.push_back(static_cast<std::uint8_t>(channel >> 8));
    }
    return out;
}
inline Bytes rc_set_frame(std::size_t i) { return set_frame(kSetRawRc, rc_set_payload(i)); }

// What the link writes on a line it opens and then `frames`: the resync
// run first.
inline Bytes opened_line_then(const std::vector<Bytes>& frames) {
    Bytes out(qel_api_msp::detail::kResyncRun.begin(), qel_api_msp::detail::kResyncRun.end());
    for (const auto& frame : frames) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// SET 0 .. n-1 as frames.
inline std::vector<Bytes> big_set_frames(std::size_t n) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(big_set_frame(i));
    return out;
}

// `received`, what the far end of the line got once a stop ended the link,
// is where the link's writing (`written`: what it wrote, or would have
// written but for the stop) began, and stops short of its end: the frame
// the stop cut, or one queued behind it, never arrived whole. And it is no
// more than the far end's own buffer held once the link was gone (`held`):
// the stop dropped what the kernel still held for the line on the link's
// side. (Measured once the link is gone, not as the stop comes: the kernel
// may still be moving bytes it had taken from the link into the pty's far
// end then, bytes already on their way.)
inline ::testing::AssertionResult cut_by_the_stop(const Bytes& received, const Bytes& written, std::size_t held) {
    if (received.size() > held) {
        return ::testing::AssertionFailure() << received.size() << " bytes arrived, the far end held " << held
                                             << " once the link was gone";
    }
    if (received.size() >= written.size()) {
        return ::testing::AssertionFailure() << "all " << written.size() << " bytes written arrived";
    }
    const auto differs = std::mismatch(received.begin(), received.end(), written.begin()).first;
    if (differs != received.end()) {
        return ::testing::AssertionFailure() << "byte " << differs - received.begin() << " is not the one written";
    }
    return ::testing::AssertionSuccess() << received.size() << " of " << written.size() << " bytes";
}

}  // namespace qel_msp_test
