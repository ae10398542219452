#pragma once
// The host check in front of the cross-origin layer. A page of a remote site
// whose name is re-pointed at this machine is same-origin for the browser,
// so the cross-origin rule never applies to it; the host it names is what
// tells it apart. Only loopback names are served.

#include <string_view>

namespace qel_api_gateway::routers {

enum class NameCase {
    // "localhost" byte for byte, as an Origin is compared.
    Exact,
    // "localhost" in any ASCII case, as host names compare.
    AnyAscii,
};

// Whether `authority` is a loopback host, optionally followed by ":" and a
// decimal port (0..65535): "localhost", "[::1]", or "127.a.b.c" with each
// part a decimal number 0..255. Nothing else may follow.
bool is_loopback_authority(std::string_view authority, NameCase name_case);

// Whether `host`, one of the hosts a request names (HTTP/1.1 Host or the
// authority of an absolute-form target, HTTP/2 :authority and host), is not
// a loopback one. A request naming any foreign host is refused; an empty
// host names none and is not foreign.
bool is_foreign_host(std::string_view host);

}  // namespace qel_api_gateway::routers
