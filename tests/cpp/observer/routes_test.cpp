// The observer's route table, and the stand-in observer's, against the
// schema carried in the module.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "observer/grpc_service.hpp"
#include "observer/routes.hpp"
#include "observer/state.hpp"
#include "support/fake_observer.hpp"
#include "support/schema.hpp"

namespace {

using qel_api_observer::ObserverServiceImpl;
using qel_api_observer::state::Observer;
using qel_test_support::expect_routes_match;

std::vector<qel_api_rpc::UnaryRoute> routes() {
    return qel_api_observer::observer_routes(std::make_shared<ObserverServiceImpl>(std::make_shared<Observer>()));
}

TEST(ObserverRoutes, RowsMatchTheSchema) {
    expect_routes_match(routes(), "qel.observer.ObserverService");
    expect_routes_match(qel_test_support::fake_observer_routes(std::make_shared<qel_test_support::CallLog>(), {}),
                        "qel.observer.ObserverService");
}

// The fault the check is for: two rows' paths swapped still compile and
// still answer every path.
TEST(ObserverRoutes, TwoPathsSwappedAreFound) {
    auto swapped = routes();
    std::swap(swapped[1].path, swapped[2].path);  // NotifyReady and NotifyFailed
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(&failures);
        expect_routes_match(swapped, "qel.observer.ObserverService");
    }
    std::string messages;
    for (int i = 0; i < failures.size(); ++i) messages += failures.GetTestPartResult(i).message() + std::string("\n");
    EXPECT_NE(messages.find("/qel.observer.ObserverService/NotifyReady: request record"), std::string::npos)
        << messages;
    EXPECT_NE(messages.find("/qel.observer.ObserverService/NotifyFailed: request record"), std::string::npos)
        << messages;
}

}  // namespace
