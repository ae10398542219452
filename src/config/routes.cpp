/*
 * Builds the route table of qel.config.ConfigService. Each row pairs a full gRPC method path with
 * a handler that bind_op makes from a ConfigServiceImpl member, and it fixes the request and
 * response message types. Ten getters take GetConfigRequest and each returns one configuration
 * section. SelectConfigByDrone takes a SelectedDroneRequest and answers Empty.
 */
#include "config/routes.hpp"

#include <google/protobuf/empty.pb.h>

#include "config/grpc_service.hpp"
#include "qel/config.pb.h"

namespace qel_api_config {

using grpc_service::ConfigServiceImpl;
using qel_api_rpc::bind_op;
using qel_api_rpc::UnaryRoute;
using qel_api_rpc::unary_route;

// The getters take no part of their request: it has no fields and is not read.
std::vector<UnaryRoute> config_routes(std::shared_ptr<ConfigServiceImpl> impl) {
    using namespace qel::config;
    using google::protobuf::Empty;
    // Each path has the form /package.Service/Method and must match what clients call, not the
    // handler names: GetMSPConfig is served by get_msp_config, and only the paths of the takeoff,
    // move and speed getters carry a Command prefix. The template arguments must be the rpc's
    // message types, because they decide how request bytes are parsed and how replies are
    // serialized.
    return {
        unary_route<GetConfigRequest, NavigationConfig>("/qel.config.ConfigService/GetNavigationConfig",
                                                        bind_op(impl, &ConfigServiceImpl::get_navigation_config)),
        unary_route<GetConfigRequest, VisionConfig>("/qel.config.ConfigService/GetVisionConfig",
                                                    bind_op(impl, &ConfigServiceImpl::get_vision_config)),
        unary_route<GetConfigRequest, MspConfig>("/qel.config.ConfigService/GetMSPConfig",
                                                 bind_op(impl, &ConfigServiceImpl::get_msp_config)),
        unary_route<GetConfigRequest, LoggerConfig>("/qel.config.ConfigService/GetLoggerConfig",
                                                    bind_op(impl, &ConfigServiceImpl::get_logger_config)),
        unary_route<GetConfigRequest, CameraConfig>("/qel.config.ConfigService/GetCameraConfig",
                                                    bind_op(impl, &ConfigServiceImpl::get_camera_config)),
        unary_route<GetConfigRequest, TakeoffConfig>("/qel.config.ConfigService/GetCommandTakeoffConfig",
                                                     bind_op(impl, &ConfigServiceImpl::get_command_takeoff_config)),
        unary_route<GetConfigRequest, MoveConfig>("/qel.config.ConfigService/GetCommandMoveConfig",
                                                  bind_op(impl, &ConfigServiceImpl::get_command_move_config)),
        unary_route<GetConfigRequest, SpeedConfig>("/qel.config.ConfigService/GetCommandSpeedConfig",
                                                   bind_op(impl, &ConfigServiceImpl::get_command_speed_config)),
        unary_route<GetConfigRequest, LocalControllerConfig>(
            "/qel.config.ConfigService/GetLocalControllerConfig",
            bind_op(impl, &ConfigServiceImpl::get_local_controller_config)),
        unary_route<GetConfigRequest, GlobalPlannerConfig>(
            "/qel.config.ConfigService/GetGlobalPlannerConfig",
            bind_op(impl, &ConfigServiceImpl::get_global_planner_config)),
        unary_route<SelectedDroneRequest, Empty>("/qel.config.ConfigService/SelectConfigByDrone",
                                                 bind_op(impl, &ConfigServiceImpl::select_config_by_drone)),
    };
}

}  // namespace qel_api_config
