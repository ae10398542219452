#pragma once
// The route table of qel.config.ConfigService: one row per rpc, in the
// schema's order, each holding a share of the one ConfigServiceImpl.

#include <memory>
#include <vector>

#include "rpc/server.hpp"

namespace qel_api_config::grpc_service {
class ConfigServiceImpl;
}

namespace qel_api_config {

std::vector<qel_api_rpc::UnaryRoute> config_routes(std::shared_ptr<grpc_service::ConfigServiceImpl> impl);

}  // namespace qel_api_config
