#pragma once
// qel.observer.ObserverService over the readiness registry: its four
// operations (routes.hpp serves them).
//
// One ObserverServiceImpl per observer run, shared (shared_ptr) by every
// route row and so by every call in flight; the operations run on the
// service's io threads and meet only in the registry lock. None of them
// writes a log line.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include <google/protobuf/empty.pb.h>

#include "observer/state.hpp"
#include "qel/observer.pb.h"
#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_observer {

// How long WaitForService waits for its service to become startable.
inline constexpr std::chrono::steady_clock::duration kWaitForServiceLimit = std::chrono::seconds(20);

class ObserverServiceImpl {
public:
    // `wait_limit` is kWaitForServiceLimit outside tests.
    explicit ObserverServiceImpl(std::shared_ptr<state::Observer> observer,
                                 std::chrono::steady_clock::duration wait_limit = kWaitForServiceLimit);

    // Waits until the named service may start (CanStart or Running), marks a
    // CanStart service Starting and answers ready = true. A call the client
    // abandons (`call` fires) stops waiting and changes nothing.
    boost::asio::awaitable<qel_api_utils::Result<qel::observer::ReadyResponse>> wait_for_service(
        qel::observer::ServiceRequest request, qel_api_utils::runtime::CallStops call);
    // Starting becomes Running; any other state is FailedPrecondition.
    boost::asio::awaitable<qel_api_utils::Result<google::protobuf::Empty>> notify_ready(
        qel::observer::NotifyRequest request);
    // The service fails, with every service (config, msp) or its dependents.
    boost::asio::awaitable<qel_api_utils::Result<google::protobuf::Empty>> notify_failed(
        qel::observer::FailedRequest request);
    // Records the drone selection; the board is not read. Never fails.
    boost::asio::awaitable<qel_api_utils::Result<google::protobuf::Empty>> notify_drone_selected(
        qel::observer::SelectRequest request);

    const std::shared_ptr<state::Observer>& observer() const { return observer_; }

private:
    std::shared_ptr<state::Observer> observer_;
    std::chrono::steady_clock::duration wait_limit_;
};

}  // namespace qel_api_observer
