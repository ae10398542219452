#pragma once
// The receiving end of an MSP command channel, served by a test thread: it
// records every command in arrival order, shows each to a script and answers
// each GET with what the script returns
// (a response, or nothing: the reply channel is dropped unanswered, which the
// service reads as "channel closed"). close() ends it like a daemon whose
// worker is gone.

#include <utility>


#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "msp/daemon.hpp"
#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/sync/bounded_channel.hpp"

namespace qel_test_support {

struct Recorded {
    std::uint16_t code = 0;
    qel_api_utils::Bytes payload;
    bool is_set = false;
};

class FakeDaemon {
public:
    using Script = std::function<std::optional<qel_api_msp::MspReply>(const Recorded&)>;

    explicit FakeDaemon(Script script = ok_empty) : script_(std::move(script)) {
        auto [tx, rx] = qel_api_utils::sync::make_bounded_channel<qel_api_msp::MspCommand>(
            qel_api_msp::kCommandChannelCapacity);
        sender_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon() { close(); }

    qel_api_msp::MspCommandSender sender() const { return *sender_; }

    void set_script(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }

    // The worker ends: queued commands are released, every later send fails.
    void close() {
        if (thread_.joinable()) {
            rx_->close();
            thread_.join();
            rx_.reset();  // destroys what is still queued
        }
    }

    std::vector<Recorded> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }

    static std::optional<qel_api_msp::MspReply> ok_empty(const Recorded&) { return ok({}); }

    static qel_api_msp::MspReply ok(qel_api_utils::Bytes payload) { return payload; }

    // A failed exchange, as the daemon reports it: Internal with its text.
    static qel_api_msp::MspReply failed(std::string text) { return qel_api_utils::Error::internal(std::move(text)); }

private:
    void serve() {
        while (auto command = rx_->recv()) {
            Recorded rec{command->code, command->payload, command->is_set};
            Script script;
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(rec);
                script = script_;
            }
            auto answer = script(rec);  // sees SETs too; their answer is ignored
            if (command->is_set || !command->response) continue;
            if (answer) command->response->send(std::move(*answer));
            // else: the reply channel is dropped unanswered with the command
        }
    }

    mutable std::mutex mutex_;
    Script script_;
    std::vector<Recorded> commands_;
    std::optional<qel_api_msp::MspCommandSender> sender_;
    std::optional<qel_api_utils::sync::BoundedReceiver<qel_api_msp::MspCommand>> rx_;
    std::thread thread_;
};

}  // namespace qel_test_support
