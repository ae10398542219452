#pragma once
// The MSP service's gRPC server: qel.msp.MspService and qel.dxl.DxlService
// on one listener, both over the one shared MspServiceImpl, with the
// dispatcher's default settings. Any other path is answered Unimplemented.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "rpc/server.hpp"
#include "utils/addrs.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_msp::grpc_service {

class MspServiceImpl;

// Binds `addr` and starts serving before it returns, so a caller reports
// ready only for a listener that exists. A port that cannot be bound fails
// with "transport error". The server holds the shares of `impl` from here on
// and registers its shutdown with `stops`; operations run on `executor`.
qel_api_utils::Result<std::unique_ptr<qel_api_rpc::GrpcServer>> serve_msp_grpc(
    qel_api_utils::SocketAddr addr, std::shared_ptr<MspServiceImpl> impl, boost::asio::any_io_executor executor,
    std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops);

}  // namespace qel_api_msp::grpc_service
