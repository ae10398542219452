/*
 * Builds the routing table for qel.config.ConfigService: one unary route per method path, each
 * bound to the shared ConfigServiceImpl. The ten getters share one template that ignores the
 * request and wraps the synchronous result in a coroutine. SelectConfigByDrone is routed straight
 * to the service's own coroutine, together with the call's stop handle.
 */
#include "config/grpc_server.hpp"

#include <string>
#include <utility>

#include "config/grpc_service.hpp"

namespace qel_api_config {

namespace {

using grpc_service::ConfigServiceImpl;
using qel_api_proto::grpc::CallStops;
using qel_api_proto::grpc::UnaryRoute;
using qel_api_proto::grpc::unary_route;
using qel_api_utils::Result;

// Returns an already computed result as an awaitable, so synchronous getters fit a handler that
// must yield a coroutine.
template <class T>
boost::asio::awaitable<Result<T>> ready(Result<T> result) {
    co_return result;
}

// The getter runs when the lambda runs, as ready()'s argument is evaluated before the coroutine
// starts, so the snapshot is taken at request time. The captured shared_ptr keeps the service
// alive for as long as the route exists.
template <class Rep, Result<Rep> (ConfigServiceImpl::*Get)() const>
UnaryRoute getter(const char* path, std::shared_ptr<ConfigServiceImpl> impl) {
    // The request has no fields and is not read.
    return unary_route<qel::config::GetConfigRequest, Rep>(
        path, [impl = std::move(impl)](qel::config::GetConfigRequest) { return ready(((*impl).*Get)()); });
}

}  // namespace

std::vector<UnaryRoute> config_service_routes(std::shared_ptr<ConfigServiceImpl> impl) {
    using namespace qel::config;
    return {
        getter<NavigationConfig, &ConfigServiceImpl::get_navigation_config>(
            "/qel.config.ConfigService/GetNavigationConfig", impl),
        getter<VisionConfig, &ConfigServiceImpl::get_vision_config>("/qel.config.ConfigService/GetVisionConfig", impl),
        getter<MspConfig, &ConfigServiceImpl::get_msp_config>("/qel.config.ConfigService/GetMSPConfig", impl),
        getter<LoggerConfig, &ConfigServiceImpl::get_logger_config>("/qel.config.ConfigService/GetLoggerConfig", impl),
        getter<CameraConfig, &ConfigServiceImpl::get_camera_config>("/qel.config.ConfigService/GetCameraConfig", impl),
        getter<TakeoffConfig, &ConfigServiceImpl::get_command_takeoff_config>(
            "/qel.config.ConfigService/GetCommandTakeoffConfig", impl),
        getter<MoveConfig, &ConfigServiceImpl::get_command_move_config>(
            "/qel.config.ConfigService/GetCommandMoveConfig", impl),
        getter<SpeedConfig, &ConfigServiceImpl::get_command_speed_config>(
            "/qel.config.ConfigService/GetCommandSpeedConfig", impl),
        getter<LocalControllerConfig, &ConfigServiceImpl::get_local_controller_config>(
            "/qel.config.ConfigService/GetLocalControllerConfig", impl),
        getter<GlobalPlannerConfig, &ConfigServiceImpl::get_global_planner_config>(
            "/qel.config.ConfigService/GetGlobalPlannerConfig", impl),
        unary_route<SelectedDroneRequest, google::protobuf::Empty>(
            "/qel.config.ConfigService/SelectConfigByDrone",
            [impl](SelectedDroneRequest request, CallStops call) {
                // The request and stop handle are moved into the service's coroutine, which owns
                // them across its suspensions.
                return impl->select_config_by_drone(std::move(request), std::move(call));
            }),
    };
}

}  // namespace qel_api_config
