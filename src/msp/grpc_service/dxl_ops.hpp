/*
 * Reads and writes to Dynamixel devices are kept as constant rows, so each gRPC route only picks a
 * row and MspServiceImpl runs the same code for every device. For a read, decode_read checks the
 * parameter bytes against the row's `used` count before the row's map function fills a
 * default-constructed reply. For a write, a DxlWrite views a fixed array of WriteBlock rows, one
 * per register block. Each block pairs a start address with a builder that turns the whole request
 * into that block's data bytes. All rows are inline constexpr, so every translation unit shares
 * the same tables and nothing in them changes at run time.
 */
#pragma once
// The DxlService operations as data. A device read is one READ of a fixed
// register range and a pure mapping of the returned parameter bytes onto
// the reply; a device write is a list of register blocks, each with a pure
// builder that checks that block's fields and packs its data bytes.
// MspServiceImpl runs the rows; the packets themselves are msp/dxl.hpp's.

#include <cstddef>
#include <cstdint>
#include <span>

#include "msp/dxl.hpp"
#include "qel/dxl.pb.h"
#include "utils/bytes.hpp"
#include "utils/result.hpp"

namespace qel_api_msp::grpc_service {

using qel_api_utils::Bytes;
using qel_api_utils::ByteView;

// A Dynamixel failure as the call's status: Internal "DXL: {debug text}".
qel_api_utils::Error dxl_status(const dxl::DxlError& error);

// One read operation: which registers to ask for and how many reply bytes the mapping needs. In
// every row `used` is no greater than `length`. For example, read_color_sensor asks for 25
// registers from 24 but maps only the first 17 parameter bytes.
template <class Rep>
struct DxlRead {
    using Reply = Rep;
    std::uint8_t address;  // first register read
    std::uint8_t length;   // registers asked for
    std::size_t used;      // parameter bytes the mapping reads
    // decode_read calls this only after checking that params holds at least `used` bytes, so the
    // mapping may read offsets 0 to used-1 without checking the size itself.
    void (*map)(ByteView params, Rep& reply);
};

// Internal when fewer than `used` parameter bytes came; bytes past them are ignored.
template <class Rep>
qel_api_utils::Result<Rep> decode_read(const DxlRead<Rep>& read, ByteView params);

// One register block of a write: `address` is where the block starts, and `build` turns the whole
// request into that block's bytes or an error. Several blocks of one write share the same request
// type, so each builder picks out only its own fields.
template <class Req>
struct WriteBlock {
    std::uint8_t address;
    qel_api_utils::Result<Bytes> (*build)(const Req& request);
};

// The span views one of the arrays in dxl_writes::blocks. Those arrays are inline constexpr with
// static storage, so the span stays valid for the life of the program. The span's size is the
// number of blocks.
template <class Req>
struct DxlWrite {
    using Request = Req;
    std::span<const WriteBlock<Req>> blocks;
};

namespace map {
// These fill one reply message from a read's parameter bytes. decode_read calls each only with at
// least its row's `used` bytes.
void tilt_sensor(ByteView p, qel::dxl::TiltSensorData& r);
void button(ByteView p, qel::dxl::ButtonData& r);
void color_sensor(ByteView p, qel::dxl::ColorSensorData& r);
void barometer(ByteView p, qel::dxl::BarometerData& r);
void temperature_sensor(ByteView p, qel::dxl::TemperatureSensorData& r);
void force_sensor(ByteView p, qel::dxl::ForceSensorData& r);
void light_sensor(ByteView p, qel::dxl::LightSensorData& r);
void noise_sensor(ByteView p, qel::dxl::NoiseSensorData& r);
void line_sensor(ByteView p, qel::dxl::LineSensorData& r);
void limit_switch(ByteView p, qel::dxl::LimitSwitchData& r);
void ir_receiver(ByteView p, qel::dxl::IrReceiverData& r);
void ir_encoder(ByteView p, qel::dxl::IrEncoderData& r);
void potentiometer(ByteView p, qel::dxl::PotentiometerData& r);
void ultrasonic(ByteView p, qel::dxl::UltrasonicData& r);
void joystick(ByteView p, qel::dxl::JoystickData& r);
void driver_dc1_ch(ByteView p, qel::dxl::DriverDc1ChData& r);
void driver_dc2_ch(ByteView p, qel::dxl::DriverDc2ChData& r);
}  // namespace map

namespace build {
// Each returns the data bytes of one register block, or an error when the request's fields do not
// fit that block.
qel_api_utils::Result<Bytes> led_rgb(const qel::dxl::WriteLedRgbRequest& r);
qel_api_utils::Result<Bytes> led(const qel::dxl::WriteLedRequest& r);
qel_api_utils::Result<Bytes> buzzer(const qel::dxl::WriteBuzzerRequest& r);
qel_api_utils::Result<Bytes> power_key(const qel::dxl::WritePowerKeyRequest& r);
qel_api_utils::Result<Bytes> dc1_power(const qel::dxl::WriteDriverDc1ChRequest& r);
qel_api_utils::Result<Bytes> dc1_goal_speed(const qel::dxl::WriteDriverDc1ChRequest& r);
qel_api_utils::Result<Bytes> dc2_power(const qel::dxl::WriteDriverDc2ChRequest& r);
qel_api_utils::Result<Bytes> dc2_goal_speed(const qel::dxl::WriteDriverDc2ChRequest& r);
qel_api_utils::Result<Bytes> color_light(const qel::dxl::WriteColorSensorConfigRequest& r);
qel_api_utils::Result<Bytes> color_black_lvl(const qel::dxl::WriteColorSensorConfigRequest& r);
qel_api_utils::Result<Bytes> color_white_lvl(const qel::dxl::WriteColorSensorConfigRequest& r);
qel_api_utils::Result<Bytes> noise_threshold(const qel::dxl::WriteNoiseSensorConfigRequest& r);
qel_api_utils::Result<Bytes> ir_encoder_reset(const qel::dxl::DxlDeviceRequest& r);
}  // namespace build

// One row per read operation of DxlService, named as the operation.
namespace dxl_reads {
// Fields are address, length, used and map, in that order. For example, read_tilt_sensor asks for
// 2 registers starting at 26 and maps both bytes.
inline constexpr DxlRead<qel::dxl::TiltSensorData> read_tilt_sensor{26, 2, 2, map::tilt_sensor};
inline constexpr DxlRead<qel::dxl::ButtonData> read_button{27, 1, 1, map::button};
inline constexpr DxlRead<qel::dxl::ColorSensorData> read_color_sensor{24, 25, 17, map::color_sensor};
inline constexpr DxlRead<qel::dxl::BarometerData> read_barometer{24, 19, 14, map::barometer};
inline constexpr DxlRead<qel::dxl::TemperatureSensorData> read_temperature_sensor{24, 12, 7, map::temperature_sensor};
inline constexpr DxlRead<qel::dxl::ForceSensorData> read_force_sensor{26, 2, 2, map::force_sensor};
inline constexpr DxlRead<qel::dxl::LightSensorData> read_light_sensor{26, 2, 2, map::light_sensor};
inline constexpr DxlRead<qel::dxl::NoiseSensorData> read_noise_sensor{26, 5, 4, map::noise_sensor};
inline constexpr DxlRead<qel::dxl::LineSensorData> read_line_sensor{27, 1, 1, map::line_sensor};
inline constexpr DxlRead<qel::dxl::LimitSwitchData> read_limit_switch{27, 1, 1, map::limit_switch};
inline constexpr DxlRead<qel::dxl::IrReceiverData> read_ir_receiver{26, 3, 3, map::ir_receiver};
inline constexpr DxlRead<qel::dxl::IrEncoderData> read_ir_encoder{26, 5, 4, map::ir_encoder};
inline constexpr DxlRead<qel::dxl::PotentiometerData> read_potentiometer{26, 2, 2, map::potentiometer};
inline constexpr DxlRead<qel::dxl::UltrasonicData> read_ultrasonic{25, 5, 5, map::ultrasonic};
inline constexpr DxlRead<qel::dxl::JoystickData> read_joystick{26, 6, 6, map::joystick};
// Both driver reads ask for the same 26 registers from 24. They differ in how many parameter bytes
// their mapping needs: 12 for one channel and 16 for two.
inline constexpr DxlRead<qel::dxl::DriverDc1ChData> read_driver_dc1_ch{24, 26, 12, map::driver_dc1_ch};
inline constexpr DxlRead<qel::dxl::DriverDc2ChData> read_driver_dc2_ch{24, 26, 16, map::driver_dc2_ch};
}  // namespace dxl_reads

// One row per write operation: its register blocks in write order.
namespace dxl_writes {
namespace blocks {
// Four writes are a single block starting at register 26, each with its own builder and request
// type.
inline constexpr WriteBlock<qel::dxl::WriteLedRgbRequest> led_rgb[] = {{26, build::led_rgb}};
inline constexpr WriteBlock<qel::dxl::WriteLedRequest> led[] = {{26, build::led}};
inline constexpr WriteBlock<qel::dxl::WriteBuzzerRequest> buzzer[] = {{26, build::buzzer}};
inline constexpr WriteBlock<qel::dxl::WritePowerKeyRequest> power_key[] = {{26, build::power_key}};
// Two blocks from one request: registers from 28, then from 40. The registers between the end of
// the first block and 40 are not written.
inline constexpr WriteBlock<qel::dxl::WriteDriverDc1ChRequest> dc1[] = {{28, build::dc1_power},
                                                                        {40, build::dc1_goal_speed}};
inline constexpr WriteBlock<qel::dxl::WriteDriverDc2ChRequest> dc2[] = {{28, build::dc2_power},
                                                                        {40, build::dc2_goal_speed}};
// Three blocks at 42, 44 and 46, each built from the same colour-sensor request.
inline constexpr WriteBlock<qel::dxl::WriteColorSensorConfigRequest> color[] = {
    {42, build::color_light}, {44, build::color_black_lvl}, {46, build::color_white_lvl}};
inline constexpr WriteBlock<qel::dxl::WriteNoiseSensorConfigRequest> noise[] = {{30, build::noise_threshold}};
// The reset write takes the plain DxlDeviceRequest that the reads take, so its builder has only
// the device fields to work with.
inline constexpr WriteBlock<qel::dxl::DxlDeviceRequest> ir_reset[] = {{30, build::ir_encoder_reset}};
}  // namespace blocks

// Each write row is built from its block array, so its span's size follows the array. For example,
// write_color_sensor_config has 3 blocks and write_led has 1.
inline constexpr DxlWrite<qel::dxl::WriteLedRgbRequest> write_led_rgb{blocks::led_rgb};
inline constexpr DxlWrite<qel::dxl::WriteLedRequest> write_led{blocks::led};
inline constexpr DxlWrite<qel::dxl::WriteBuzzerRequest> write_buzzer{blocks::buzzer};
inline constexpr DxlWrite<qel::dxl::WritePowerKeyRequest> write_power_key{blocks::power_key};
inline constexpr DxlWrite<qel::dxl::WriteDriverDc1ChRequest> write_driver_dc1_ch{blocks::dc1};
inline constexpr DxlWrite<qel::dxl::WriteDriverDc2ChRequest> write_driver_dc2_ch{blocks::dc2};
inline constexpr DxlWrite<qel::dxl::WriteColorSensorConfigRequest> write_color_sensor_config{blocks::color};
inline constexpr DxlWrite<qel::dxl::WriteNoiseSensorConfigRequest> write_noise_sensor_config{blocks::noise};
inline constexpr DxlWrite<qel::dxl::DxlDeviceRequest> write_ir_encoder_reset{blocks::ir_reset};
}  // namespace dxl_writes

// --- template definitions ---------------------------------------------------

qel_api_utils::Error short_params_error(const char* reply_name, std::size_t got, std::size_t needed);

// This returns an error when params is short, and otherwise the reply filled by the row's map. For
// example, with read_noise_sensor (used = 4), 3 bytes fail, while 5 bytes pass and the mapping
// reads only the first 4.
template <class Rep>
qel_api_utils::Result<Rep> decode_read(const DxlRead<Rep>& read, ByteView params) {
    // The error names the reply message by its protobuf descriptor name and gives both byte
    // counts, so a short NoiseSensorData read reports the 3 bytes received against the 4 needed.
    if (params.size() < read.used) return short_params_error(Rep::descriptor()->name().c_str(), params.size(), read.used);
    Rep reply;
    read.map(params, reply);
    return reply;
}

}  // namespace qel_api_msp::grpc_service
