#pragma once
// The 8 command operations of qel.msp.MspService as data: each setter is one
// MSP code and one pure payload builder that checks the request's fields in
// their fixed order (the first failure wins, nothing is queued) and packs
// them little-endian. MspServiceImpl::set(setter, request) queues the SET.
// Their codes are msp/set_codes.hpp's, which the link also reads.

#include <cstdint>

#include "msp/set_codes.hpp"
#include "qel/msp.pb.h"
#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace qel_api_msp::grpc_service {

using qel_api_utils::Bytes;

template <class Req>
struct Setter {
    using Request = Req;

    // Made at compile time only: a setter whose code is not in
    // set_codes::kAll would have the firmware's answers to it taken for
    // replies, so it does not compile.
    consteval Setter(std::uint16_t code, qel_api_utils::Result<Bytes> (*build)(const Req& request))
        : code(code), build(build) {
        if (!set_codes::is_set_only(code)) throw "a setter's code is missing from set_codes::kAll";
    }

    std::uint16_t code;
    qel_api_utils::Result<Bytes> (*build)(const Req& request);
};

namespace build {
qel_api_utils::Result<Bytes> set_name(const qel::msp::SetName& r);
qel_api_utils::Result<Bytes> set_led_colors(const qel::msp::SetLedColors& r);
qel_api_utils::Result<Bytes> set_led_strip_config(const qel::msp::SetLedStripConfig& r);
qel_api_utils::Result<Bytes> reboot(const qel::msp::Reboot& r);
qel_api_utils::Result<Bytes> set_raw_rc(const qel::msp::SetRawRC& r);
qel_api_utils::Result<Bytes> set_head(const qel::msp::SetHead& r);
qel_api_utils::Result<Bytes> set_motor(const qel::msp::SetMotor& r);
qel_api_utils::Result<Bytes> set_led_strip_mode_color(const qel::msp::SetLedStripModeColor& r);

// The LED strip word as the flight controller stores it; every field is cut
// to its width, never refused.
std::uint32_t pack_led_strip(const qel::msp::LedStrip& led);
}  // namespace build

namespace setters {
inline constexpr Setter<qel::msp::SetName> set_name_cmd{set_codes::kSetName, build::set_name};
inline constexpr Setter<qel::msp::SetLedColors> set_led_colors_cmd{set_codes::kSetLedColors, build::set_led_colors};
inline constexpr Setter<qel::msp::SetLedStripConfig> set_led_strip_config_cmd{set_codes::kSetLedStripConfig,
                                                                              build::set_led_strip_config};
inline constexpr Setter<qel::msp::Reboot> set_reboot_cmd{set_codes::kReboot, build::reboot};
inline constexpr Setter<qel::msp::SetRawRC> set_raw_rc_cmd{set_codes::kSetRawRc, build::set_raw_rc};
inline constexpr Setter<qel::msp::SetHead> set_head_cmd{set_codes::kSetHead, build::set_head};
inline constexpr Setter<qel::msp::SetMotor> set_motor_cmd{set_codes::kSetMotor, build::set_motor};
inline constexpr Setter<qel::msp::SetLedStripModeColor> set_led_strip_mode_color_cmd{
    set_codes::kSetLedStripModeColor, build::set_led_strip_mode_color};
}  // namespace setters

}  // namespace qel_api_msp::grpc_service
