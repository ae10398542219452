#pragma once
// The schema carried in the module (FILE_DESCRIPTOR_SET), for the tests that
// hold a route table to it: a row's path must name a method whose request
// and reply records are the row's, and a server's table must have exactly
// one row per method of its service, in the schema's order.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/descriptor_set.hpp"
#include "rpc/server.hpp"

namespace qel_test_support {

struct SchemaMethod {
    std::string path;     // "/qel.msp.MspService/GetAttitude"
    std::string service;  // "qel.msp.MspService"
    std::string request;  // "qel.msp.GetDataRequest"
    std::string reply;    // "qel.msp.Attitude"
};

// Every method of every service of the schema, in the schema's order.
inline const std::vector<SchemaMethod>& schema_methods() {
    static const std::vector<SchemaMethod> methods = [] {
        google::protobuf::FileDescriptorSet set;
        const auto bytes = qel_api_proto::FILE_DESCRIPTOR_SET;
        EXPECT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
        std::vector<SchemaMethod> out;
        for (const auto& file : set.file()) {
            for (const auto& service : file.service()) {
                const std::string service_name = file.package() + "." + service.name();
                for (const auto& method : service.method()) {
                    // Type names are fully qualified with a leading dot.
                    out.push_back({"/" + service_name + "/" + method.name(), service_name,
                                   method.input_type().substr(1), method.output_type().substr(1)});
                }
            }
        }
        return out;
    }();
    return methods;
}

// Expects `path` to name a method of the schema that takes `request` and
// answers `reply` (full record names).
inline void expect_method_types(std::string_view path, std::string_view request, std::string_view reply) {
    for (const auto& method : schema_methods()) {
        if (method.path != path) continue;
        EXPECT_EQ(request, method.request) << path << ": request record";
        EXPECT_EQ(reply, method.reply) << path << ": reply record";
        return;
    }
    ADD_FAILURE() << path << " names no method of the schema";
}

// Expects the table of a server of `service` ("qel.msp.MspService"): each
// row typed as the method of its path, and the rows' paths exactly the
// service's methods in the schema's order.
inline void expect_routes_match(std::span<const qel_api_rpc::UnaryRoute> routes, std::string_view service) {
    std::vector<std::string> paths;
    for (const auto& route : routes) {
        paths.push_back(route.path);
        ASSERT_TRUE(route.request_type && route.reply_type) << route.path << ": a row without its records";
        expect_method_types(route.path, route.request_type->full_name(), route.reply_type->full_name());
    }
    std::vector<std::string> expected;
    for (const auto& method : schema_methods()) {
        if (method.service == service) expected.push_back(method.path);
    }
    EXPECT_FALSE(expected.empty()) << service << " is no service of the schema";
    EXPECT_EQ(paths, expected) << "one row per method of " << service << ", in the schema's order";
}

}  // namespace qel_test_support
