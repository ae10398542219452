#pragma once
// A route table served for a test: a runtime of its own and a GrpcServer of
// the routes on [::1]:port (0: a free port). The destructor stops the
// runtime's StopRegistry (calls in flight are cancelled), shuts the server
// down and then joins the runtime. Test code may run its own coroutines
// (clients of the server) on runtime().

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rpc/server.hpp"
#include "utils/addrs.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_test_support {

class ServedRoutes {
public:
    // Throws std::runtime_error when the runtime cannot start or the port
    // cannot be bound.
    explicit ServedRoutes(std::vector<qel_api_rpc::UnaryRoute> routes, std::uint16_t port = 0,
                          unsigned threads = 2) {
        auto runtime = qel_api_utils::runtime::Runtime::create(threads);
        if (!runtime.ok()) throw std::runtime_error(runtime.error().text);
        runtime_ = std::move(*runtime);
        auto server = qel_api_rpc::GrpcServer::start({port}, std::move(routes), runtime_->executor(),
                                                     runtime_->stops());
        if (!server.ok()) throw std::runtime_error("port " + std::to_string(port) + ": " + server.error().text);
        server_ = std::move(*server);
    }
    ~ServedRoutes() {
        runtime_->stops()->stop();
        server_.reset();
        runtime_.reset();
    }
    ServedRoutes(const ServedRoutes&) = delete;
    ServedRoutes& operator=(const ServedRoutes&) = delete;

    std::uint16_t port() const { return server_->port(); }
    qel_api_utils::SocketAddr addr() const { return {port()}; }
    qel_api_utils::runtime::Runtime& runtime() { return *runtime_; }
    qel_api_rpc::GrpcServer& server() { return *server_; }

private:
    std::unique_ptr<qel_api_utils::runtime::Runtime> runtime_;
    std::unique_ptr<qel_api_rpc::GrpcServer> server_;
};

}  // namespace qel_test_support
