/*
 * Implements the configuration service. Its only changing state is a shared pointer to an
 * immutable Config, guarded by a mutex. Getters take a snapshot through current(), find their
 * section with a small extractor, and return a copy. They return an Internal error instead when
 * any section on the path is absent. select_config_by_drone maps the board name to a drone model
 * through a fixed table, loads that model's configuration outside the lock, swaps it in and then
 * notifies the observer service.
 */
#include "config/grpc_service.hpp"

#include <array>
#include <utility>

#include "config/loader.hpp"
#include "config/log_setup.hpp"
#include "proto/status_text.hpp"
#include "utils/log/log.hpp"

namespace qel_api_config::grpc_service {

namespace {

using qel::config::Config;
using qel_api_utils::Error;
using qel_api_utils::Result;

constexpr const char* kTarget = "qel_api_config::grpc_service";

struct BoardRow {
    std::string_view board;
    DroneModel model;
};

// Names are compared whole, so "KZ90W" matches only its own row and never the "KZ90" row. A new
// board needs a new row here.
constexpr std::array<BoardRow, 3> kBoards{{
    {"TN68", DroneModel::pelk},
    {"KZ90", DroneModel::uzt},
    {"KZ90W", DroneModel::drastavinek},
}};

}  // namespace

// For example, "TN68" gives pelk, while "tn68" matches no row and gives default_.
DroneModel drone_model_for_board(std::string_view board) {
    for (const auto& row : kBoards) {
        if (row.board == board) return row.model;
    }
    return DroneModel::default_;
}

// The configuration is loaded and the log is set up before the service object exists, so even the
// first reply has a configuration.
std::shared_ptr<ConfigServiceImpl> ConfigServiceImpl::create(ObserverServiceClient observer_client) {
    return std::make_shared<ConfigServiceImpl>(std::move(observer_client), load_config_and_set_up_log());
}

ConfigServiceImpl::ConfigServiceImpl(ObserverServiceClient observer_client, Config config)
    : observer_client_(std::move(observer_client)), config_(std::make_shared<const Config>(std::move(config))) {}

// Copying the shared_ptr under the lock keeps the record alive for the caller, even if a selection
// swaps config_ right after.
std::shared_ptr<const Config> ConfigServiceImpl::current() const {
    std::lock_guard lock(mutex_);
    return config_;
}

template <class R, class Extract>
Result<R> ConfigServiceImpl::get_field(std::string_view name, Extract extract) const {
    // name is the RPC's method name, used both in this debug line and in the not-available
    // message.
    QEL_DEBUG(kTarget, "gRPC: {}", name);
    auto config = current();
    const R* section = extract(*config);
    if (section == nullptr) return Error::internal(fmt::format("{} not available", name));
    // The section is copied out while the snapshot pointer is still held; the snapshot is released
    // on return.
    return R(*section);
}

// Section paths from the root; each step yields null when its section is absent.
namespace {

// Each helper checks has_ before taking the address, because a protobuf accessor of an unset
// sub-message returns the default instance, never null.
const qel::config::NavigationConfig* navigation(const Config& c) { return c.has_navigation() ? &c.navigation() : nullptr; }
const qel::config::VisionConfig* vision(const Config& c) { return c.has_vision() ? &c.vision() : nullptr; }
const qel::config::CommandConfig* command(const Config& c) {
    auto* n = navigation(c);
    return n && n->has_command() ? &n->command() : nullptr;
}

}  // namespace

Result<qel::config::NavigationConfig> ConfigServiceImpl::get_navigation_config() const {
    return get_field<qel::config::NavigationConfig>("GetNavigationConfig", navigation);
}

Result<qel::config::VisionConfig> ConfigServiceImpl::get_vision_config() const {
    return get_field<qel::config::VisionConfig>("GetVisionConfig", vision);
}

Result<qel::config::MspConfig> ConfigServiceImpl::get_msp_config() const {
    return get_field<qel::config::MspConfig>(
        "GetMSPConfig", [](const Config& c) { return c.has_msp() ? &c.msp() : nullptr; });
}

Result<qel::config::LoggerConfig> ConfigServiceImpl::get_logger_config() const {
    return get_field<qel::config::LoggerConfig>(
        "GetLoggerConfig", [](const Config& c) { return c.has_logger() ? &c.logger() : nullptr; });
}

// The camera section sits under vision, so a missing vision section also gives "GetCameraConfig
// not available".
Result<qel::config::CameraConfig> ConfigServiceImpl::get_camera_config() const {
    return get_field<qel::config::CameraConfig>("GetCameraConfig", [](const Config& c) {
        auto* v = vision(c);
        return v && v->has_camera() ? &v->camera() : nullptr;
    });
}

Result<qel::config::TakeoffConfig> ConfigServiceImpl::get_command_takeoff_config() const {
    return get_field<qel::config::TakeoffConfig>("GetCommandTakeoffConfig", [](const Config& c) {
        auto* cmd = command(c);
        return cmd && cmd->has_cmd_takeoff() ? &cmd->cmd_takeoff() : nullptr;
    });
}

Result<qel::config::MoveConfig> ConfigServiceImpl::get_command_move_config() const {
    return get_field<qel::config::MoveConfig>("GetCommandMoveConfig", [](const Config& c) {
        auto* cmd = command(c);
        return cmd && cmd->has_cmd_move() ? &cmd->cmd_move() : nullptr;
    });
}

Result<qel::config::SpeedConfig> ConfigServiceImpl::get_command_speed_config() const {
    return get_field<qel::config::SpeedConfig>("GetCommandSpeedConfig", [](const Config& c) {
        auto* cmd = command(c);
        return cmd && cmd->has_cmd_speed() ? &cmd->cmd_speed() : nullptr;
    });
}

Result<qel::config::LocalControllerConfig> ConfigServiceImpl::get_local_controller_config() const {
    return get_field<qel::config::LocalControllerConfig>("GetLocalControllerConfig", [](const Config& c) {
        auto* n = navigation(c);
        return n && n->has_local() ? &n->local() : nullptr;
    });
}

Result<qel::config::GlobalPlannerConfig> ConfigServiceImpl::get_global_planner_config() const {
    return get_field<qel::config::GlobalPlannerConfig>("GetGlobalPlannerConfig", [](const Config& c) {
        auto* n = navigation(c);
        return n && n->has_global() ? &n->global() : nullptr;
    });
}

boost::asio::awaitable<Result<google::protobuf::Empty>> ConfigServiceImpl::select_config_by_drone(
    qel::config::SelectedDroneRequest request, qel_api_utils::runtime::CallStops call) {
    // The request is owned by value, so its name can be moved out instead of copied.
    std::string name = std::move(*request.mutable_name());
    const DroneModel model = drone_model_for_board(name);
    QEL_DEBUG(kTarget, "Выбрана конфигурация для квадрокоптера: {}", name);

    // The file is read outside the lock; getters keep being served meanwhile.
    auto config = std::make_shared<const Config>(loader::load_config(model));
    // This check comes after the load and before the swap. An abandoned call therefore discards
    // the loaded configuration and leaves the one in force untouched.
    if (qel_api_utils::runtime::abandoned(call)) co_return qel_api_utils::runtime::abandoned_error();
    {
        std::lock_guard lock(mutex_);
        config_ = std::move(config);
    }

    // The lock is already released here, so no mutex is held across the co_await. The notification
    // uses a local copy of the client.
    ObserverServiceClient observer = observer_client_;
    auto notified = co_await observer.notify_drone_selected(name);
    if (!notified.ok()) {
        // The swap above is not undone. The observer's gRPC status is turned into text for the
        // message.
        co_return Error::internal("Failed to notify observer: " + qel_api_proto::status_error(notified.error()).text);
    }
    co_return google::protobuf::Empty();
}

}  // namespace qel_api_config::grpc_service
