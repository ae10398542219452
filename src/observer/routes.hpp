#pragma once
// The route table of qel.observer.ObserverService: one row per rpc, in the
// schema's order, each holding a share of the one ObserverServiceImpl.

#include <memory>
#include <vector>

#include "rpc/server.hpp"

namespace qel_api_observer {

class ObserverServiceImpl;

std::vector<qel_api_rpc::UnaryRoute> observer_routes(std::shared_ptr<ObserverServiceImpl> service);

}  // namespace qel_api_observer
