// Which Origin may read the gateway's answers.

#include <gtest/gtest.h>

#include "gateway/routers/cross_origin.hpp"

namespace qel_api_gateway::routers {
namespace {

TEST(LocalOrigin, ExactLoopbackHostsWithAnOptionalPort) {
    const struct {
        const char* origin;
        bool local;
    } rows[] = {
        {"http://localhost", true},
        {"http://localhost:3000", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.10", true},
        {"http://127.255.1.0:65535", true},
        {"http://[::1]", true},
        {"http://[::1]:5173", true},
        // Refused.
        {"https://localhost", false},
        {"http://LOCALHOST:3000", false},
        {"http://[0:0:0:0:0:0:0:1]", false},
        {"null", false},
        {"", false},
        {"http://", false},
        {"http://127.0.0", false},
        {"http://128.0.0.1", false},
        // Lookalikes: other hosts that only begin like a local one.
        {"http://localhost.example.com", false},
        {"http://localhostx", false},
        {"http://127.0.0.1.example.com", false},
        {"http://127.0.0.256", false},
        {"http://127.0.0.1000", false},
        {"http://[::1].example.com", false},
        {"http://localhost@example.com", false},
        // Nothing but a port may follow.
        {"http://localhost:", false},
        {"http://localhost:80a", false},
        {"http://localhost:65536", false},
        {"http://localhost:3000/", false},
        {"http://localhost ", false},
    };
    // The origin is streamed into the failure message, so a failing row can be identified among
    // the many in the table.
    for (const auto& row : rows) {
        EXPECT_EQ(is_local_origin(row.origin), row.local) << row.origin;
    }
}

}  // namespace
}  // namespace qel_api_gateway::routers
