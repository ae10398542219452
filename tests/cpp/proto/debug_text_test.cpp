/*
 * Checks that debug_text renders a filled BoardInfo as a braced block with one indented "name:
 * value," line per field in declaration order, with strings quoted and an embedded NUL or quote
 * written as an escape.
 */
#include "proto/debug_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "qel/msp.pb.h"

namespace {

TEST(DebugText, BoardInfo) {
    qel::msp::BoardInfo info;
    // The explicit length of 4 keeps the NUL byte; built from the literal alone the string would
    // end at "AB".
    info.set_board_identifier(std::string("AB\0C", 4));
    info.set_hardware_revision(2);
    info.set_osd_support(1);
    info.set_comm_capabilities(5);
    info.set_target_name_length(4);
    info.set_target_name("Q\"EL");
    EXPECT_EQ(qel_api_proto::debug_text(info),
              "BoardInfo {\n"
              "    board_identifier: \"AB\\0C\",\n"
              "    hardware_revision: 2,\n"
              "    osd_support: 1,\n"
              "    comm_capabilities: 5,\n"
              "    target_name_length: 4,\n"
              "    target_name: \"Q\\\"EL\",\n"
              "}");
}

}  // namespace
