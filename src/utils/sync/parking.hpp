#pragma once
// Completions parked outside Asio's queues (a coroutine waiting for a reply
// that another thread will deliver) must not outlive their io_context: when
// the context is destroyed, its ParkingService abandons every parked
// completion (destroying the waiting coroutine frame) and turns later
// deliveries into no-ops instead of posts into a dead context.

#include <utility>

#include <boost/asio/execution_context.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qel_api_utils::sync::detail {

// One turn of a busy-wait loop. Now and then it gives the processor away:
// the thread being waited for may be queued on this very core, and would
// otherwise only run once the spinning thread's time slice is over.
inline void spin_pause(unsigned& turn) {
    if (++turn % 32 == 0) {
        std::this_thread::yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class Parked {
public:
    virtual ~Parked() = default;
    // The io_context is going away: drop the stored completion unrun.
    virtual void abandon() = 0;
};

// Shared by the service and every parked completion, so a delivery from a
// foreign thread can still ask "is the context gone?" after it is.
struct Hub {
    std::mutex mutex;
    bool shut = false;
    std::unordered_map<Parked*, std::weak_ptr<Parked>> parked;

    void park(const std::shared_ptr<Parked>& p) {
        std::lock_guard lock(mutex);
        if (!shut) parked.emplace(p.get(), p);
    }
    void unpark(Parked* p) {
        std::lock_guard lock(mutex);
        parked.erase(p);
    }
};

class ParkingService : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit ParkingService(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx), hub_(std::make_shared<Hub>()) {}

    const std::shared_ptr<Hub>& hub() const { return hub_; }

private:
    void shutdown() override {
        std::unordered_map<Parked*, std::weak_ptr<Parked>> parked;
        {
            std::lock_guard lock(hub_->mutex);
            hub_->shut = true;
            parked.swap(hub_->parked);
        }
        for (auto& [raw, weak] : parked) {
            if (auto p = weak.lock()) p->abandon();
        }
    }

    std::shared_ptr<Hub> hub_;
};

}  // namespace qel_api_utils::sync::detail
