/*
 * Builds the observer service's four unary route rows, each binding one ObserverServiceImpl member
 * to its full gRPC method path; all rows share the same service object.
 */
#include "observer/routes.hpp"

#include <google/protobuf/empty.pb.h>

#include "observer/grpc_service.hpp"
#include "qel/observer.pb.h"

namespace qel_api_observer {

using qel_api_rpc::bind_op;
using qel_api_rpc::UnaryRoute;
using qel_api_rpc::unary_route;

std::vector<UnaryRoute> observer_routes(std::shared_ptr<ObserverServiceImpl> s) {
    using namespace qel::observer;
    using google::protobuf::Empty;
    // Each row's request and response types are the ones its bound member takes and answers with,
    // e.g. ServiceRequest and ReadyResponse for wait_for_service.
    return {
        unary_route<ServiceRequest, ReadyResponse>("/qel.observer.ObserverService/WaitForService",
                                                   bind_op(s, &ObserverServiceImpl::wait_for_service)),
        unary_route<NotifyRequest, Empty>("/qel.observer.ObserverService/NotifyReady",
                                          bind_op(s, &ObserverServiceImpl::notify_ready)),
        unary_route<FailedRequest, Empty>("/qel.observer.ObserverService/NotifyFailed",
                                          bind_op(s, &ObserverServiceImpl::notify_failed)),
        unary_route<SelectRequest, Empty>("/qel.observer.ObserverService/NotifyDroneSelected",
                                          bind_op(s, &ObserverServiceImpl::notify_drone_selected)),
    };
}

}  // namespace qel_api_observer
