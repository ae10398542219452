#include "rpc/detail/library.hpp"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include <mutex>

namespace qel_api_rpc::detail {

void hold_grpc_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        grpc_init();
        // A server with no listening port that is never destroyed: a server
        // with a callback service holds the callback queue for its lifetime.
        static auto* service = new ::grpc::CallbackGenericService();
        ::grpc::ServerBuilder builder;
        builder.RegisterCallbackGenericService(service);
        (void)builder.BuildAndStart().release();
    });
}

}  // namespace qel_api_rpc::detail
