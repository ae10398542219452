#pragma once
// The gateway's one route table: every HTTP route with the gRPC method it
// forwards to, in the order the routers register them: MSP (24 queries, then
// 8 commands), DXL (28), navigation (6), vision (5). A row is data only; the
// one generic handler (gateway/handler.hpp) serves every row.

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace qel_api_gateway::routers {

// The service a route forwards to. MSP and DXL are served on one channel.
enum class Service { Msp, Dxl, Nav, Vis };

// Where a service's routes are mounted and where their failed calls are logged.
struct ServiceInfo {
    std::string_view prefix;      // "/qel-api/gateway/msp"
    std::string_view log_target;  // "qel_api_gateway::routers::msp_routers"
};
const ServiceInfo& service_info(Service service);

// GET routes also answer HEAD; POST routes take a JSON body.
enum class Method { Get, Post };

using MakeRecord = std::unique_ptr<google::protobuf::Message> (*)();

struct Route {
    Service service;
    Method method;
    std::string path;            // the full path: the service's prefix and the route's own path
    std::string_view grpc_path;  // "/qel.msp.MspService/GetAttitude"
    MakeRecord new_request;      // an empty request record of the method
    MakeRecord new_reply;        // an empty reply record of the method
};

// The 71 rows, built on first use and kept for the whole process.
std::span<const Route> routes();

}  // namespace qel_api_gateway::routers
