// Range checks of request fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msp/grpc_service/checks.hpp"

namespace qel_api_msp::grpc_service {
namespace {

using qel_api_utils::Bytes;

TEST(Checks, RangeTexts) {
    // Each ensure_ helper returns the value or an error naming the given field.
    EXPECT_EQ(ensure_u8(255, "red").ok(), true);
    EXPECT_EQ(ensure_u8(256, "red").error().text, "red must fit in u8");
    // Casting -1 to uint32 gives 4294967295, far past u16.
    EXPECT_EQ(ensure_u16(static_cast<std::uint32_t>(-1), "m2_power").error().text, "m2_power must fit in u16");
    EXPECT_EQ(*ensure_i16(-32768, "power"), -32768);
    EXPECT_EQ(ensure_i16(32768, "power").error().text, "power must fit in i16");
    EXPECT_EQ(*ensure_dxl_id(253), 253);
    // Every ID from 254 up is refused with InvalidArgument, including a large value whose low byte
    // is 254.
    for (std::uint32_t id : {254u, 255u, 256u, 0x100000FEu}) {
        auto r = ensure_dxl_id(id);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, qel_api_utils::ErrorCode::InvalidArgument);
        EXPECT_EQ(r.error().text, "DXL ID must be 0..253");
    }
}

}  // namespace
}  // namespace qel_api_msp::grpc_service
