/*
 * Builds the MspService and DxlService route tables over one shared implementation, appends the
 * DXL rows after the MSP rows, and starts the gRPC server with the combined list.
 */
#include "msp/grpc_service/server.hpp"

#include "msp/grpc_service/routes.hpp"

namespace qel_api_msp::grpc_service {

qel_api_utils::Result<std::unique_ptr<qel_api_rpc::GrpcServer>> serve_msp_grpc(
    qel_api_utils::SocketAddr addr, std::shared_ptr<MspServiceImpl> impl, boost::asio::any_io_executor executor,
    std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops) {
    auto routes = msp_routes(impl);
    // `msp_routes` has already taken its own copy of `impl`, so moving it here only hands the last
    // share to the DXL table.
    auto dxl = dxl_routes(std::move(impl));
    routes.insert(routes.end(), std::make_move_iterator(dxl.begin()), std::make_move_iterator(dxl.end()));
    return qel_api_rpc::GrpcServer::start(addr, std::move(routes), std::move(executor), std::move(stops));
}

}  // namespace qel_api_msp::grpc_service
