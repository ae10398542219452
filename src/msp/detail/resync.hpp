#pragma once
// The resync run: what the link writes each time it opens the line to the
// flight controller (start-up, each TCP reconnect), before its first frame.
//
// A flight controller's MSP parser has no inter-byte time-out and keeps its
// state across TCP connections, so a frame the host's side cut short (a
// stop, a crash or kill of the process, a cable pulled mid-frame) stays
// half-read in it. The next bytes it gets are taken as that frame's rest:
// without a resync, the head of the next process's first request is eaten
// (no answer comes), and its tail is read outside a frame, where firmware
// acts on some bytes ('R' reboots into the bootloader, '#' and 0x02 open its
// command line, '$' starts a frame).
//
// The run is zero bytes, which firmware ignores outside a frame. Inside a
// cut frame they complete it: a zero length ends the header early, and the
// longest rest a frame of up to 255 payload bytes can still wait for is 257
// bytes (MSP v2 cut right after the low byte of a 255-byte length: the high
// byte, 255 payload bytes and the CRC). A completed frame almost always
// fails its checksum and is dropped. A cut header ("$M<" or "$X<" and
// nothing more) completed by zeros is an empty request of code 0, which
// firmware answers with an error frame of code 0: the daemon skips that
// answer quietly (reply_finder.hpp). A cut frame with more payload left than
// the run can still eat the next request; starting again brings the parser
// 257 bytes closer to the frame's end.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qel_api_msp::detail {

inline constexpr std::size_t kResyncLength = 257;
inline constexpr std::array<std::uint8_t, kResyncLength> kResyncRun{};

// The code of the empty request a cut header completed by the run forms;
// the link never asks for it otherwise.
inline constexpr std::uint16_t kResyncAnswerCode = 0;

}  // namespace qel_api_msp::detail
