/*
 * Keeps cancellation actions under increasing ids, runs them newest first when stopped, and lets
 * RAII registrations remove them. Registrations hold the registry weakly, so they may outlive it.
 */
#include "utils/runtime/stop_registry.hpp"

#include <utility>
#include <vector>

namespace qel_api_utils::runtime {

StopRegistration& StopRegistration::operator=(StopRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        registry_ = std::move(other.registry_);
        // The moved-from registration gets id 0, so its destructor unregisters nothing.
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void StopRegistration::reset() {
    // Ids start at 1, so 0 marks an empty registration.
    if (id_ == 0) return;
    // If the registry is already gone, there is nothing left to remove.
    if (auto registry = registry_.lock()) registry->remove(id_);
    registry_.reset();
    id_ = 0;
}

StopRegistration StopRegistry::on_stop(std::function<void()> action) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            const auto id = next_id_++;
            actions_.emplace(id, std::move(action));
            return StopRegistration(weak_from_this(), id);
        }
    }
    // The action runs outside the lock, after the stopped check.
    action();
    return {};
}

void StopRegistry::stop() {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        // The map is ordered by id, so walking it backwards runs ids 1, 2, 3 as 3, 2, 1.
        for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) actions.push_back(std::move(it->second));
        actions_.clear();
    }
    // stop() runs inside the runtime's destructor: an action that throws must
    // neither end the process nor keep the later resources from stopping.
    for (auto& action : actions) {
        try {
            action();
        } catch (...) {
        }
    }
}

bool StopRegistry::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void StopRegistry::remove(std::uint64_t id) {
    // Declared before the lock, so the removed action is destroyed only after the lock is
    // released.
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    if (auto it = actions_.find(id); it != actions_.end()) {
        dropped = std::move(it->second);
        actions_.erase(it);
    }
}

StopRegistration forward_stop(const std::shared_ptr<StopRegistry>& source,
                              const std::shared_ptr<StopRegistry>& target) {
    // A null source gives an empty registration, and nothing is forwarded.
    if (!source) return {};
    return source->on_stop([weak = std::weak_ptr<StopRegistry>(target)] {
        if (auto registry = weak.lock()) registry->stop();
    });
}

}  // namespace qel_api_utils::runtime
