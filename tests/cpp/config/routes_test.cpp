// The configuration service's route table against the schema carried in
// the module.

#include <gtest/gtest.h>

#include <memory>

#include "config/grpc_service.hpp"
#include "config/routes.hpp"
#include "rpc/client.hpp"
#include "rpc/observer_client.hpp"
#include "support/ports.hpp"
#include "support/schema.hpp"

namespace {

using qel_api_config::grpc_service::ConfigServiceImpl;
using qel_api_rpc::Channel;
using qel_api_rpc::ObserverServiceClient;

TEST(ConfigRoutes, RowsMatchTheSchema) {
    // The table is only built: nothing connects to the observer.
    auto impl = std::make_shared<ConfigServiceImpl>(
        ObserverServiceClient(Channel::lazy({qel_test_support::free_port()})), qel::config::Config());
    qel_test_support::expect_routes_match(qel_api_config::config_routes(impl), "qel.config.ConfigService");
}

}  // namespace
