/*
 * Scans the headers in arrival order and returns the first exact, case-sensitive name match, or
 * null.
 */
#include "gateway/http/message.hpp"

namespace qel_api_gateway::http {

const std::string* Request::header(std::string_view name) const {
    for (const auto& field : headers) {
        if (field.name == name) return &field.value;
    }
    return nullptr;
}

}  // namespace qel_api_gateway::http
