// The route table against the schema carried in the module: every row names
// a real method with its own request and reply records, and the table covers
// exactly the methods the gateway forwards. The users' route reference
// (QEL_GATEWAY_ROUTES_DOC, docs/gateway-routes.md) lists exactly its routes,
// each with the field names of its body and of its answer.

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gateway/routers/table.hpp"
#include "support/schema.hpp"

namespace qel_api_gateway::routers {
namespace {

TEST(RouteTable, RowsMatchTheSchema) {
    std::set<std::string> paths;
    std::map<std::string, int> rows_per_method;
    for (const Route& route : routes()) {
        SCOPED_TRACE(route.path);
        EXPECT_TRUE(paths.insert(route.path).second) << "path twice";
        qel_test_support::expect_method_types(route.grpc_path, route.new_request()->GetDescriptor()->full_name(),
                                              route.new_reply()->GetDescriptor()->full_name());
        EXPECT_TRUE(route.path.starts_with(std::string(service_info(route.service).prefix) + "/"));
        ++rows_per_method[std::string(route.grpc_path)];
    }

    // Forwarded: every method of DXL, navigation and vision and every MSP
    // method but the six V2 reads, each by exactly one row; nothing of the
    // configuration and observer services.
    const std::set<std::string> unrouted = {
        "/qel.msp.MspService/GetSensorRangefinderV2", "/qel.msp.MspService/GetSensorOpticFlowV2",
        "/qel.msp.MspService/GetSensorBarometerV2",   "/qel.msp.MspService/GetInavOpticalFlowV2",
        "/qel.msp.MspService/GetInavAnalogV2",        "/qel.msp.MspService/GetInavFullLocalPoseV2",
    };
    for (const auto& method : qel_test_support::schema_methods()) {
        const std::string& path = method.path;
        SCOPED_TRACE(path);
        const bool forwarded = (path.starts_with("/qel.msp.MspService/") && !unrouted.contains(path)) ||
                               path.starts_with("/qel.dxl.DxlService/") ||
                               path.starts_with("/qel.nav.NavigationManager/") ||
                               path.starts_with("/qel.vis.VisionManager/");
        EXPECT_EQ(rows_per_method[path], forwarded ? 1 : 0);
    }
}

TEST(RouteTable, RoutersInOrderWithTheirMethods) {
    // Runs of (service, method) in table order, with their lengths.
    std::vector<std::pair<std::pair<Service, Method>, int>> runs;
    for (const Route& route : routes()) {
        const auto key = std::make_pair(route.service, route.method);
        if (runs.empty() || runs.back().first != key) runs.push_back({key, 0});
        ++runs.back().second;
    }
    const std::vector<std::pair<std::pair<Service, Method>, int>> expected = {
        {{Service::Msp, Method::Get}, 24}, {{Service::Msp, Method::Post}, 8}, {{Service::Dxl, Method::Post}, 28},
        {{Service::Nav, Method::Post}, 6}, {{Service::Vis, Method::Get}, 5},
    };
    EXPECT_EQ(runs, expected);

    // The rows whose paths do not follow from their method names.
    const std::map<std::string, std::string> irregular = {
        {"/qel-api/gateway/msp/fc_version", "/qel.msp.MspService/GetFCVersion"},
        {"/qel-api/gateway/msp/imu", "/qel.msp.MspService/GetImuData"},
        {"/qel-api/gateway/msp/rc", "/qel.msp.MspService/GetRC"},
        {"/qel-api/gateway/msp/uid", "/qel.msp.MspService/GetUID"},
        {"/qel-api/gateway/msp/cmd/raw_rc", "/qel.msp.MspService/SetRawRCCmd"},
        {"/qel-api/gateway/nav/cmd/takeoff", "/qel.nav.NavigationManager/CommandTakeoff"},
        {"/qel-api/gateway/vis/qrcodes", "/qel.vis.VisionManager/GetQRCodes"},
    };
    std::size_t found = 0;
    for (const Route& route : routes()) {
        if (const auto it = irregular.find(route.path); it != irregular.end()) {
            EXPECT_EQ(route.grpc_path, it->second);
            ++found;
        }
    }
    EXPECT_EQ(found, irregular.size());
    EXPECT_EQ(service_info(Service::Dxl).log_target, "qel_api_gateway::routers::msp_routers");
    EXPECT_EQ(service_info(Service::Nav).log_target, "qel_api_gateway::routers::nav_routers");
    EXPECT_EQ(service_info(Service::Vis).log_target, "qel_api_gateway::routers::vision_routers");
}

// A route's row in the reference:
// "| GET | `/qel-api/gateway/msp/attitude` | none | `pitch`, `roll`, `yaw` (i32) |".
struct ReferenceRow {
    std::string route;   // "GET /qel-api/gateway/msp/attitude"
    std::string body;    // the Body column
    std::string answer;  // the Answer column
};

std::vector<ReferenceRow> reference_rows() {
    std::ifstream reference(QEL_GATEWAY_ROUTES_DOC);
    EXPECT_TRUE(reference) << "cannot read " << QEL_GATEWAY_ROUTES_DOC;
    const std::regex row(R"(\| (GET|POST) \| `([^`]+)` \| ([^|]*) \| ([^|]*) \|)");
    std::vector<ReferenceRow> rows;
    std::string line;
    while (std::getline(reference, line)) {
        if (!line.starts_with("| GET ") && !line.starts_with("| POST ")) continue;
        std::smatch match;
        if (!std::regex_match(line, match, row)) {
            ADD_FAILURE() << "a route row the test cannot read: " << line;
            continue;
        }
        rows.push_back({match[1].str() + " " + match[2].str(), match[3].str(), match[4].str()});
    }
    return rows;
}

std::string route_key(const Route& route) { return (route.method == Method::Get ? "GET " : "POST ") + route.path; }

// The field names of a record and of every record nested in it.
void add_field_names(const google::protobuf::Descriptor& record, std::set<std::string>& names) {
    for (int i = 0; i < record.field_count(); ++i) {
        const google::protobuf::FieldDescriptor& field = *record.field(i);
        names.insert(field.name());
        if (field.message_type() != nullptr) add_field_names(*field.message_type(), names);
    }
}

std::set<std::string> field_names(const google::protobuf::Message& record) {
    std::set<std::string> names;
    add_field_names(*record.GetDescriptor(), names);
    return names;
}

// The names a column writes in backticks: "`id`, `value` (u32 0..255)";
// "`{}`" and "`/rc`" are no names.
std::set<std::string> names_in(const std::string& column) {
    static const std::regex name("`([a-z][a-z0-9_]*)`");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(column.begin(), column.end(), name); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

TEST(RouteTable, TheReferenceListsExactlyTheRoutes) {
    std::multiset<std::string> listed;
    for (const ReferenceRow& row : reference_rows()) listed.insert(row.route);

    std::multiset<std::string> served;
    for (const Route& route : routes()) served.insert(route_key(route));

    std::vector<std::string> missing;
    std::vector<std::string> extra;  // not served, or listed twice
    std::set_difference(served.begin(), served.end(), listed.begin(), listed.end(), std::back_inserter(missing));
    std::set_difference(listed.begin(), listed.end(), served.begin(), served.end(), std::back_inserter(extra));
    for (const auto& route : missing) ADD_FAILURE() << "not in the reference: " << route;
    for (const auto& route : extra) ADD_FAILURE() << "in the reference, not served (or twice): " << route;
}

// Each row names exactly the fields of its route's request record (none for
// a GET route, which reads no body) and of its reply record, nested records
// included. Kinds and ranges are not compared.
TEST(RouteTable, TheReferenceNamesTheFieldsOfEachBodyAndAnswer) {
    std::map<std::string, ReferenceRow> rows;
    for (ReferenceRow& row : reference_rows()) rows.emplace(row.route, std::move(row));
    for (const Route& route : routes()) {
        const auto row = rows.find(route_key(route));
        if (row == rows.end()) continue;  // TheReferenceListsExactlyTheRoutes reports it
        SCOPED_TRACE(row->first);
        const std::set<std::string> body =
            route.method == Method::Get ? std::set<std::string>{} : field_names(*route.new_request());
        EXPECT_EQ(names_in(row->second.body), body) << "the body's fields";
        EXPECT_EQ(names_in(row->second.answer), field_names(*route.new_reply())) << "the answer's fields";
    }
}

}  // namespace
}  // namespace qel_api_gateway::routers
