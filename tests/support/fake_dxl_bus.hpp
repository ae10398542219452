#pragma once
// The Dynamixel 1.0 bus behind the fake flight controller's custom codes:
// a SET of kDxlWrite carries an instruction packet (FakeFc::handle_dxl_set),
// the next GET of kDxlRead takes the pending status packet.

#include <cstdint>

namespace qel_test_support {

inline constexpr std::uint16_t kDxlWrite = 0x3000;
inline constexpr std::uint16_t kDxlRead = 0x3001;

}  // namespace qel_test_support
