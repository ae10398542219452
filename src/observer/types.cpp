/*
 * Maps wire names and states to text, and checks at compile time that DEPENDENTS is SERVICES read
 * backwards, so an edit to one table that the other does not follow stops the build.
 */
#include "observer/types.hpp"

namespace qel_api_observer {

namespace {

// Indexed by ServiceID value, so the order must follow the enum.
constexpr std::array<std::string_view, kServiceCount> kNames{"config", "msp", "vision", "nav", "gateway"};
constexpr std::array<std::string_view, 5> kStateNames{"Waiting", "CanStart", "Starting", "Running", "Failed"};

// DEPENDENTS must be SERVICES read backwards, in ServiceID order.
constexpr bool dependents_match_services() {
    for (std::size_t from = 0; from < kServiceCount; ++from) {
        std::size_t listed = 0;
        for (std::size_t to = 0; to < kServiceCount; ++to) {
            bool depends = false;
            for (ServiceID d : SERVICES[to].dependencies) depends = depends || index_of(d) == from;
            if (!depends) continue;
            // A dependent that is missing, extra or out of ServiceID order fails here; e.g. Msp's
            // list must be exactly Nav then Gateway.
            if (listed >= DEPENDENTS[from].size() || index_of(DEPENDENTS[from][listed]) != to) return false;
            ++listed;
        }
        if (listed != DEPENDENTS[from].size()) return false;
    }
    for (std::size_t i = 0; i < kServiceCount; ++i) {
        // Also pins SERVICES to ServiceID order, which index_of lookups rely on.
        if (index_of(SERVICES[i].id) != i) return false;
    }
    return true;
}
static_assert(dependents_match_services());

}  // namespace

std::optional<ServiceID> service_id_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) return static_cast<ServiceID>(i);
    }
    return std::nullopt;
}

std::string_view service_name(ServiceID id) { return kNames.at(index_of(id)); }

std::string_view state_name(ServiceState state) { return kStateNames.at(static_cast<std::size_t>(state)); }

}  // namespace qel_api_observer
