#pragma once
// The identities and readiness states of the five observed services, and the
// fixed dependency table from which the registry derives when a service may
// start and where a failure spreads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qel_api_observer {

// The value is also the service's index in every per-service array.
enum class ServiceID : std::uint8_t { Config = 0, Msp = 1, Vision = 2, Nav = 3, Gateway = 4 };

inline constexpr std::size_t kServiceCount = 5;

enum class ServiceState : std::uint8_t { Waiting = 0, CanStart = 1, Starting = 2, Running = 3, Failed = 4 };

// The wire name ("config", "msp", "vision", "nav", "gateway"): exact bytes,
// lower case only, no trimming. Any other text names no service.
std::optional<ServiceID> service_id_from_name(std::string_view name);
std::string_view service_name(ServiceID id);
std::string_view state_name(ServiceState state);

constexpr std::size_t index_of(ServiceID id) { return static_cast<std::size_t>(id); }

struct ServiceInfo {
    ServiceID id;
    // Services that must all be Running before this one may start.
    std::span<const ServiceID> dependencies;
    // May start only after a drone has been selected.
    bool needs_drone;
    // Its failure fails every service.
    bool critical;
};

namespace detail {
inline constexpr ServiceID kConfigOnly[] = {ServiceID::Config};
inline constexpr ServiceID kConfigMsp[] = {ServiceID::Config, ServiceID::Msp};
inline constexpr ServiceID kMspNavVision[] = {ServiceID::Msp, ServiceID::Nav, ServiceID::Vision};
inline constexpr ServiceID kDependentsOfConfig[] = {ServiceID::Msp, ServiceID::Vision, ServiceID::Nav};
inline constexpr ServiceID kDependentsOfMsp[] = {ServiceID::Nav, ServiceID::Gateway};
inline constexpr ServiceID kDependentsOfVisionOrNav[] = {ServiceID::Gateway};
}  // namespace detail

// In ServiceID order.
inline constexpr std::array<ServiceInfo, kServiceCount> SERVICES{{
    {ServiceID::Config, {}, false, true},
    {ServiceID::Msp, detail::kConfigOnly, false, true},
    {ServiceID::Vision, detail::kConfigOnly, true, false},
    {ServiceID::Nav, detail::kConfigMsp, true, false},
    {ServiceID::Gateway, detail::kMspNavVision, false, false},
}};

// The same graph walked backwards: the services that list `id` among their
// dependencies, in ServiceID order (the order a failure spreads in).
inline constexpr std::array<std::span<const ServiceID>, kServiceCount> DEPENDENTS{{
    detail::kDependentsOfConfig,
    detail::kDependentsOfMsp,
    detail::kDependentsOfVisionOrNav,
    detail::kDependentsOfVisionOrNav,
    {},
}};

}  // namespace qel_api_observer
