// The route tables of the MSP service's server against the schema carried
// in the module.

#include <gtest/gtest.h>

#include "msp/grpc_service/routes.hpp"
#include "msp/grpc_service/service_impl.hpp"
#include "support/fake_daemon.hpp"
#include "support/schema.hpp"

namespace qel_api_msp::grpc_service {
namespace {

TEST(MspRoutes, RowsMatchTheSchema) {
    // The tables are only built: no command is sent.
    qel_test_support::FakeDaemon daemon;
    auto impl = MspServiceImpl::create(daemon.sender());
    qel_test_support::expect_routes_match(msp_routes(impl), "qel.msp.MspService");
    qel_test_support::expect_routes_match(dxl_routes(impl), "qel.dxl.DxlService");
}

}  // namespace
}  // namespace qel_api_msp::grpc_service
