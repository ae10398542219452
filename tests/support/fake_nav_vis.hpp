#pragma once
// Stand-ins for the navigation service (qel.nav.NavigationManager) and the
// vision service (qel.vis.VisionManager), which run outside this system. Each
// is a gRPC server of the project's own (GrpcServer) on a loopback port,
// with a runtime of its own, that:
//   - answers every method with a canned reply (see fake_nav_vis.cpp), or
//     with a reply or a status a test sets for that method path;
//   - records every request it receives, as the path and the request's JSON
//     form, in arrival order;
//   - or leaves a method's calls unanswered until their client abandons them,
//     counting the abandoned calls.
// All methods are thread-safe. The destructor shuts the server down; a new
// stand-in on the same port brings the service back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qel/vis.pb.h"
#include "rpc/server.hpp"
#include "support/served_routes.hpp"
#include "utils/addrs.hpp"
#include "utils/result.hpp"

namespace qel_test_support {

struct ReceivedCall {
    std::string path;     // "/qel.nav.NavigationManager/CommandTakeoff"
    std::string request;  // its JSON form: {"data":2.5}
};

// What the stand-in's methods answer and what they received; shared by the
// server's operations and the test.
class StandInState {
public:
    // The call is left unanswered until its client abandons it.
    struct Held {};
    // A reply's wire bytes, a status, or no answer.
    using Answer = std::variant<std::string, qel_api_utils::Error, Held>;

    void set(const std::string& path, Answer answer);
    void reset(const std::string& path);
    // The answer set for `path`, if any.
    std::optional<Answer> answer(const std::string& path) const;

    void record(ReceivedCall call);
    std::vector<ReceivedCall> received() const;
    // Waits until `count` requests have arrived in all; false after 20 s.
    bool wait_for(std::size_t count) const;
    void clear_received();

    void record_abandoned();
    // Waits until `count` held calls have been abandoned in all; false after 20 s.
    bool wait_abandoned(std::size_t count) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Answer> answers_;
    std::vector<ReceivedCall> received_;
    std::size_t abandoned_ = 0;
};

class FakeStandIn {
public:
    ~FakeStandIn();
    FakeStandIn(const FakeStandIn&) = delete;
    FakeStandIn& operator=(const FakeStandIn&) = delete;

    // The navigation or vision service on [::1]:port (0: a free port).
    // Throws std::runtime_error when the port cannot be bound.
    static std::unique_ptr<FakeStandIn> navigation(std::uint16_t port = 0);
    static std::unique_ptr<FakeStandIn> vision(std::uint16_t port = 0);

    std::uint16_t port() const;
    qel_api_utils::SocketAddr addr() const { return {port()}; }

    // `path` answers `reply` from now on: its encoding is sent as it is, so a
    // record of another type makes a reply the client cannot decode.
    void set_reply(const std::string& path, const google::protobuf::Message& reply);
    // `path` answers this status from now on.
    void set_status(const std::string& path, qel_api_utils::Error status);
    // `path` leaves its calls unanswered from now on, until their client
    // cancels them or goes away (the server sees the call cancelled).
    void hold(const std::string& path) { state_->set(path, StandInState::Held{}); }
    // Waits until `count` held calls have been abandoned; false after 20 s.
    bool wait_abandoned(std::size_t count) const { return state_->wait_abandoned(count); }
    // Back to the canned reply.
    void reset(const std::string& path) { state_->reset(path); }

    std::vector<ReceivedCall> received() const { return state_->received(); }
    bool wait_for_requests(std::size_t count) const { return state_->wait_for(count); }
    void clear_received() { state_->clear_received(); }

private:
    explicit FakeStandIn(std::vector<qel_api_rpc::UnaryRoute> (*routes)(std::shared_ptr<StandInState>),
                         std::uint16_t port);

    std::shared_ptr<StandInState> state_ = std::make_shared<StandInState>();
    ServedRoutes served_;
};

// An image reply whose protobuf encoding is exactly `encoded_size` bytes:
// height and width 0, the data bytes counting 0, 1, 2, ... Throws
// std::invalid_argument for the few sizes no such image has.
qel::vis::ImageData image_of_encoded_size(std::size_t encoded_size);

}  // namespace qel_test_support
