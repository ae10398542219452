// The Dynamixel 1.0 status-packet check on arbitrary reply bytes.
// Properties: it reads only the bytes it is given; a packet it takes has
// "length - 2" parameters, and packing those parameters again with the
// packet's id and its (zero) error byte gives back the packet's bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "msp/dxl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qel_api_utils::ByteView packet(data, size);
    const auto params = qel_api_msp::dxl::parse_status_packet(packet);
    if (!params.ok()) return 0;

    const std::size_t length = packet[3];
    QEL_FUZZ_CHECK(params->size() == length - 2);
    // A status packet has the layout of an instruction packet, with the
    // error byte where the instruction goes.
    const auto again = qel_api_msp::dxl::encode_instruction(packet[2], packet[4], *params);
    QEL_FUZZ_CHECK(again.ok());
    QEL_FUZZ_CHECK(again->size() == length + 4);
    QEL_FUZZ_CHECK(std::equal(again->begin(), again->end(), packet.begin()));
    return 0;
}
