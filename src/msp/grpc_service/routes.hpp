#pragma once
// The route tables of the MSP service's gRPC server: 38 rows for
// qel.msp.MspService and 28 for qel.dxl.DxlService, in the schema's order,
// every row over the same shared MspServiceImpl. Paths are matched exactly
// by the shared dispatcher; any other path is answered Unimplemented.

#include <memory>
#include <vector>

#include "rpc/server.hpp"

namespace qel_api_msp::grpc_service {

class MspServiceImpl;

std::vector<qel_api_rpc::UnaryRoute> msp_routes(std::shared_ptr<MspServiceImpl> impl);
std::vector<qel_api_rpc::UnaryRoute> dxl_routes(std::shared_ptr<MspServiceImpl> impl);

}  // namespace qel_api_msp::grpc_service
