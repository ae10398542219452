#pragma once
// The MSP codes the service writes only as SETs, one per setter of
// grpc_service/setters.hpp, which takes its code from here. None of them is
// also a GET's code, so a frame of one of them that comes back is the
// firmware's answer to a SET: firmware answers every SET, to whoever holds
// the line now, also one an earlier process wrote (detail/reply_finder.hpp).
// Both hold at compile time: a setter of a code missing here, or a getter
// of a code listed here, does not compile (grpc_service/setters.hpp,
// grpc_service/getters.hpp). The Dynamixel tunnel's codes (dxl.hpp) are not
// among them.

#include <algorithm>
#include <array>
#include <cstdint>

namespace qel_api_msp::set_codes {

inline constexpr std::uint16_t kSetName = 11;
inline constexpr std::uint16_t kSetLedColors = 47;
inline constexpr std::uint16_t kSetLedStripConfig = 49;
inline constexpr std::uint16_t kReboot = 68;
inline constexpr std::uint16_t kSetRawRc = 200;
inline constexpr std::uint16_t kSetHead = 211;
inline constexpr std::uint16_t kSetMotor = 214;
inline constexpr std::uint16_t kSetLedStripModeColor = 221;

inline constexpr std::array<std::uint16_t, 8> kAll = {
    kSetName, kSetLedColors, kSetLedStripConfig, kReboot, kSetRawRc, kSetHead, kSetMotor, kSetLedStripModeColor,
};

constexpr bool is_set_only(std::uint16_t code) { return std::find(kAll.begin(), kAll.end(), code) != kAll.end(); }

}  // namespace qel_api_msp::set_codes
