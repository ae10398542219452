/*
 * Checks record_name, which uses only a message descriptor's own name, without package or
 * enclosing types, and treats each run of capitals as one word. In a run, the first capital stays
 * and the rest become lowercase. The last capital of a run stays upper when a lowercase letter
 * follows, because it starts the next word. So FCVersion gives FcVersion, QRCode gives QrCode and
 * UID gives Uid, while names with no such run, like DriverDc1ChData, are unchanged.
 */
#include "proto/record_name.hpp"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "qel/dxl.pb.h"
#include "qel/msp.pb.h"
#include "qel/nav.pb.h"
#include "qel/vis.pb.h"

namespace {

TEST(RecordName, LowersRunsOfCapitals) {
    const struct {
        const google::protobuf::Descriptor* descriptor;
        const char* name;
    } cases[] = {
        {qel::msp::FCVersion::descriptor(), "FcVersion"},
        {qel::msp::UID::descriptor(), "Uid"},
        {qel::msp::RC::descriptor(), "Rc"},
        {qel::msp::SetRawRC::descriptor(), "SetRawRc"},
        {qel::vis::QRCodeData::descriptor(), "QrCodeData"},
        {qel::vis::QRCodeData::QRCode::descriptor(), "QrCode"},
        {qel::nav::MPPIControl::descriptor(), "MppiControl"},
        {qel::msp::BoardInfo::descriptor(), "BoardInfo"},
        {qel::msp::InavFullLocalPoseV2::descriptor(), "InavFullLocalPoseV2"},
        {qel::dxl::DriverDc1ChData::descriptor(), "DriverDc1ChData"},
        {qel::vis::ArucoData::Aruco::Vector3::descriptor(), "Vector3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qel_api_proto::record_name(*c.descriptor), c.name);
    }
}

}  // namespace
