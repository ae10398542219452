#pragma once
// A fake observer built on raw gRPC that misbehaves on request (no reply
// message, a reply that does not decode, a status of its own, or no answer
// at all), for the tests of the clients.

#include <utility>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/runtime/runtime.hpp"

namespace qel_rpc_test {

// What the fake observer received, shared with the test thread.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;  // path, request bytes
    std::promise<void> hang_started;

    void record(std::string path, std::string bytes) {
        std::lock_guard lock(mutex);
        calls.emplace_back(std::move(path), std::move(bytes));
    }
    std::pair<std::string, std::string> last() {
        std::lock_guard lock(mutex);
        return calls.empty() ? std::pair<std::string, std::string>{} : calls.back();
    }
};

// Answers by the service name in the request: "ready" -> ready true,
// "nomsg" -> OK without a message, "badwire" -> field 1 length-delimited,
// "late" -> the observer's time-limit status, "hang" -> never (until
// cancelled); anything else -> an empty reply message.
class FakeObserverReactor final : public grpc::ServerGenericBidiReactor {
public:
    FakeObserverReactor(std::string path, std::shared_ptr<Received> received)
        : path_(std::move(path)), received_(std::move(received)) {
        StartRead(&incoming_);
    }

    void OnReadDone(bool ok) override {
        if (ok) {
            std::vector<grpc::Slice> slices;
            if (incoming_.Dump(&slices).ok()) {
                for (auto& s : slices) request_.append(reinterpret_cast<const char*>(s.begin()), s.size());
            }
            StartRead(&incoming_);
            return;
        }
        received_->record(path_, request_);
        const std::string name = request_.size() > 2 ? request_.substr(2) : "";
        if (name == "hang") {
            received_->hang_started.set_value();
            return;  // OnCancel answers
        }
        if (name == "nomsg") return finish(grpc::Status::OK);
        if (name == "late") {
            return finish(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "превышено время ожидания для запуска"));
        }
        reply(name == "ready" ? std::string("\x08\x01") : name == "badwire" ? std::string("\x0A\x00", 2) : "");
    }

    void OnCancel() override { finish(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }

private:
    void finish(const grpc::Status& status) {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        Finish(status);
    }
    void reply(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        grpc::Slice slice(bytes.data(), bytes.size());
        outgoing_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&outgoing_, grpc::WriteOptions(), grpc::Status::OK);
    }

    std::string path_;
    std::shared_ptr<Received> received_;
    grpc::ByteBuffer incoming_;
    grpc::ByteBuffer outgoing_;
    std::string request_;
    std::mutex mutex_;
    bool finished_ = false;
};

class FakeObserver final : public grpc::CallbackGenericService {
public:
    explicit FakeObserver(std::shared_ptr<Received> received) : received_(std::move(received)) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        return new FakeObserverReactor(context->method(), received_);
    }

private:
    std::shared_ptr<Received> received_;
};

struct FakeServer {
    std::shared_ptr<Received> received = std::make_shared<Received>();
    FakeObserver service{received};
    std::unique_ptr<grpc::Server> server;
    std::uint16_t port = 0;

    explicit FakeServer(std::uint16_t wanted = 0) {
        grpc::ServerBuilder builder;
        int selected = 0;
        builder.AddListeningPort("[::1]:" + std::to_string(wanted), grpc::InsecureServerCredentials(), &selected);
        builder.RegisterCallbackGenericService(&service);
        server = builder.BuildAndStart();
        port = static_cast<std::uint16_t>(selected);
    }
    ~FakeServer() {
        if (server) server->Shutdown(std::chrono::system_clock::now());
    }
};

inline std::unique_ptr<qel_api_utils::runtime::Runtime> runtime(std::size_t io_threads = 2) {
    auto rt = qel_api_utils::runtime::Runtime::create(io_threads);
    EXPECT_TRUE(rt.ok());
    return std::move(*rt);
}

}  // namespace qel_rpc_test
