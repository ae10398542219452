#pragma once
// A cancellation point. Three kinds exist, all of this one class:
//   - a run: one per service run, owned by its runtime wrapper and shared
//     with the main task; Ctrl+C or teardown stops it while the service's io
//     threads still run;
//   - a request: one per gateway request (its client_gone), stopped by the
//     connection when the client goes away before its answer;
//   - a call (CallStops): one per call, stopped when the call is abandoned.
//     A served gRPC call's is stopped when its client cancels or the server
//     shuts down; a call the gateway makes has one that follows the run's and
//     the request's (forward_stop).
// Whatever a task, request or call starts that must end with it (a gRPC
// server, an outgoing call's ClientContext, a pending wait, a daemon thread)
// registers a stop action here; stop() runs every action once, on the
// calling thread. Registering after stop() runs the action at once.
//
// Shared by its owner and whatever it cancels (shared_ptr); thread-safe.
// Actions must not block for long and must not call back into the registry
// (other than through a Registration's destructor, which is safe).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "utils/result.hpp"

namespace qel_api_utils::runtime {

class StopRegistry;

// Keeps an action registered for its own lifetime (RAII).
class [[nodiscard]] StopRegistration {
public:
    StopRegistration() = default;
    StopRegistration(std::weak_ptr<StopRegistry> registry, std::uint64_t id)
        : registry_(std::move(registry)), id_(id) {}
    StopRegistration(StopRegistration&& other) noexcept { *this = std::move(other); }
    StopRegistration& operator=(StopRegistration&& other) noexcept;
    StopRegistration(const StopRegistration&) = delete;
    StopRegistration& operator=(const StopRegistration&) = delete;
    ~StopRegistration() { reset(); }

    // Unregisters now. An action that stop() has already taken may still run
    // (or be running) on the stopping thread after this returns, so actions
    // hold what they touch by shared or weak ownership, never by reference.
    void reset();

private:
    std::weak_ptr<StopRegistry> registry_;
    std::uint64_t id_ = 0;
};

class StopRegistry : public std::enable_shared_from_this<StopRegistry> {
public:
    static std::shared_ptr<StopRegistry> create() { return std::shared_ptr<StopRegistry>(new StopRegistry); }

    // Registers an action. If the registry is already stopped the action
    // runs now, on this thread, and the returned registration is empty.
    StopRegistration on_stop(std::function<void()> action);

    // Runs every registered action once (in reverse order of registration:
    // the newest resource stops first). Idempotent.
    void stop();

    bool stopped() const;

private:
    friend class StopRegistration;
    StopRegistry() = default;
    void remove(std::uint64_t id);

    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::function<void()>> actions_;
};

// The registry of one call; null where nothing can abandon the call.
using CallStops = std::shared_ptr<StopRegistry>;

// Whether the call was abandoned (never, without a registry).
inline bool abandoned(const CallStops& call) { return call && call->stopped(); }

// Stops `target` when `source` stops (at once if it already has), for as
// long as the registration lives. A null `source` never stops it. Holds
// `target` weakly: forwarding keeps nothing alive.
StopRegistration forward_stop(const std::shared_ptr<StopRegistry>& source,
                              const std::shared_ptr<StopRegistry>& target);

// What a task or call returns once its run was stopped: it ends quietly, and
// the runtime wrapper reports the stop.
inline Error stopped_error() { return Error::cancelled("stopped"); }

// What an operation returns once its call was abandoned. Nobody reads it
// over the wire: a gRPC call is answered Cancelled the moment it is
// abandoned, and the gateway answers nothing.
inline Error abandoned_error() { return Error::cancelled("call abandoned"); }

}  // namespace qel_api_utils::runtime
