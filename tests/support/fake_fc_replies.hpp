#pragma once
// What the fake flight controller answers: its canned telemetry, and the
// scripted faults applied to a reply (FakeFc::answer, FakeFc::answer_set).

#include <cstdint>
#include <vector>

#include "fake_fc.hpp"

namespace qel_test_support {

struct CannedReply {
    std::uint16_t code;
    Bytes payload;
};

// Plausible telemetry of a quadcopter at rest, one row per MSP code.
std::vector<CannedReply> default_replies();

}  // namespace qel_test_support
