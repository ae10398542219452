#pragma once
// ConfigServiceImpl: the configuration in force and the operations of
// qel.config.ConfigService on it. One instance per process, shared (by
// shared_ptr) by every call of the gRPC server; operations run concurrently
// on the runtime's threads. The configuration is never changed in place:
// a selection swaps in a whole new one under the lock, and readers take a
// snapshot of the pointer, so a reply comes from one configuration whole.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "config/defaults.hpp"
#include "qel/config.pb.h"
#include "rpc/observer_client.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_config::grpc_service {

using defaults::DroneModel;
using qel_api_rpc::ObserverServiceClient;

// The drone model of a flight-controller board identifier: exact,
// case-sensitive; anything unknown (the empty text too) is the default model.
DroneModel drone_model_for_board(std::string_view board);

class ConfigServiceImpl {
public:
    // Loads the configuration (no model) and sets the process's log output up
    // from its logger section; a warning of that load is written once the log
    // output exists.
    static std::shared_ptr<ConfigServiceImpl> create(ObserverServiceClient observer_client);

    // With a given configuration and no log set-up.
    ConfigServiceImpl(ObserverServiceClient observer_client, qel::config::Config config);

    qel_api_utils::Result<qel::config::NavigationConfig> get_navigation_config() const;
    qel_api_utils::Result<qel::config::VisionConfig> get_vision_config() const;
    qel_api_utils::Result<qel::config::MspConfig> get_msp_config() const;
    qel_api_utils::Result<qel::config::LoggerConfig> get_logger_config() const;
    qel_api_utils::Result<qel::config::CameraConfig> get_camera_config() const;
    qel_api_utils::Result<qel::config::TakeoffConfig> get_command_takeoff_config() const;
    qel_api_utils::Result<qel::config::MoveConfig> get_command_move_config() const;
    qel_api_utils::Result<qel::config::SpeedConfig> get_command_speed_config() const;
    qel_api_utils::Result<qel::config::LocalControllerConfig> get_local_controller_config() const;
    qel_api_utils::Result<qel::config::GlobalPlannerConfig> get_global_planner_config() const;

    // Loads the configuration of the board's model, puts it in force and
    // tells the observer. The new configuration stays in force even when the
    // observer cannot be told (Internal "Failed to notify observer: ...").
    // A call abandoned before the swap changes nothing.
    boost::asio::awaitable<qel_api_utils::Result<google::protobuf::Empty>> select_config_by_drone(
        qel::config::SelectedDroneRequest request, qel_api_utils::runtime::CallStops call);

    // The configuration in force.
    std::shared_ptr<const qel::config::Config> current() const;

private:
    // A copy of the section `extract` finds, or Internal "{name} not
    // available" when it or a section above it is absent.
    template <class R, class Extract>
    qel_api_utils::Result<R> get_field(std::string_view name, Extract extract) const;

    ObserverServiceClient observer_client_;
    mutable std::mutex mutex_;  // guards config_ (the pointer, not the record)
    std::shared_ptr<const qel::config::Config> config_;
};

}  // namespace qel_api_config::grpc_service
