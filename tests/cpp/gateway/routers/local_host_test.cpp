// The host check: which hosts a request may name.

#include <gtest/gtest.h>

#include "gateway/routers/local_host.hpp"

namespace qel_api_gateway::routers {
namespace {

TEST(LocalHost, OnlyLoopbackNamesWithAnOptionalPortAreServed) {
    const struct {
        const char* host;
        bool foreign;
    } rows[] = {
        {"localhost", false},
        {"LOCALHOST:3000", false},
        {"LocalHost", false},
        {"127.0.0.1", false},
        {"127.1.2.3:8080", false},
        {"127.255.255.255:65535", false},
        {"[::1]", false},
        {"[::1]:50061", false},
        // Naming no host is served as before.
        {"", false},
        // Refused.
        {"evil.test", true},
        {"evil.test:50061", true},
        {"localhost.evil.test", true},
        {"127.0.0.1.evil.test", true},
        {"[::2]", true},
        {"0.0.0.0", true},
        {"128.0.0.1", true},
        {"127.0.0", true},
        {"127.0.0.256", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"localhost:", true},
        {"localhost:65536", true},
        {"localhost:80a", true},
        {"localhost ", true},
        {"user@localhost", true},
        {"localhost@evil.test", true},
    };
    for (const auto& row : rows) {
        // The host is quoted so that the empty row and the trailing-space row are visible in a
        // failure message.
        EXPECT_EQ(is_foreign_host(row.host), row.foreign) << '"' << row.host << '"';
    }
}

}  // namespace
}  // namespace qel_api_gateway::routers
