#pragma once
// The cross-origin layer: lets web pages served from this machine call the
// gateway from a browser. Every OPTIONS request, whatever its path, is
// answered here as a preflight; every other answer is marked readable for a
// local Origin. Plain functions on the request's Origin and the answer; the
// router (router.hpp) puts them around the routes.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/http/message.hpp"

namespace qel_api_gateway::routers {

// Whether a page of this Origin may read the gateway's answers: exactly
// http://localhost, http://[::1] or http://127.a.b.c (each part 0..255),
// optionally followed by ":" and a port. Bytes are compared as they are
// (case-sensitive); "null", https and every other host are refused.
bool is_local_origin(std::string_view origin);

// The answer to an OPTIONS request with this Origin (if any): 200, empty
// body, access-control-allow-origin (local Origin only, echoed unchanged),
// vary, and the allowed methods, request header and max age.
http::Response preflight(const std::optional<std::string>& origin);

// Marks any other answer: access-control-allow-origin as for a preflight,
// and the vary field beside any the answer has.
void mark_answer(http::Response& response, const std::optional<std::string>& origin);

}  // namespace qel_api_gateway::routers
