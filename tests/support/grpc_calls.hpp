#pragma once
// A raw gRPC client for the tests: it sends any number of frames of any
// bytes on a path and collects the reply frames and the status; and the
// row of a table of such calls with what each must get back.

#include <utility>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_test_support {

inline std::shared_ptr<grpc::Channel> raw_channel(std::uint16_t port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("ipv6:[::1]:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

struct RawOutcome {
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
    std::vector<std::string> replies;
};

// A call that writes `frames` (possibly none), closes its side and reads
// every reply frame. Keeps itself alive until OnDone.
class RawCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                      public std::enable_shared_from_this<RawCall> {
public:
    static std::shared_ptr<RawCall> start(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                                          std::vector<std::string> frames) {
        auto call = std::shared_ptr<RawCall>(new RawCall(std::move(frames)));
        call->self_ = call;
        call->begin(channel, path);
        return call;
    }

    void cancel() { context_.TryCancel(); }
    std::shared_future<RawOutcome> outcome() const { return future_; }
    RawOutcome wait() { return get_within(future_); }

    void OnWriteDone(bool ok) override {
        if (ok) write_next();
    }
    void OnReadDone(bool ok) override {
        if (!ok) return;
        std::vector<grpc::Slice> slices;
        std::string bytes;
        if (incoming_.Dump(&slices).ok()) {
            for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
        }
        outcome_.replies.push_back(std::move(bytes));
        StartRead(&incoming_);
    }
    void OnDone(const grpc::Status& status) override {
        outcome_.code = status.error_code();
        outcome_.message = status.error_message();
        auto self = std::move(self_);
        done_.set_value(outcome_);
    }

private:
    explicit RawCall(std::vector<std::string> frames) : frames_(std::move(frames)), future_(done_.get_future()) {}

    void begin(const std::shared_ptr<grpc::Channel>& channel, const std::string& path) {
        grpc::GenericStub stub(channel);
        stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
        StartRead(&incoming_);
        write_next();
        StartCall();
    }

    void write_next() {
        if (next_ == frames_.size()) {
            StartWritesDone();
            return;
        }
        const std::string& frame = frames_[next_++];
        grpc::Slice slice(frame.data(), frame.size());
        outgoing_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&outgoing_);
    }

    grpc::ClientContext context_;
    std::vector<std::string> frames_;
    std::size_t next_ = 0;
    grpc::ByteBuffer outgoing_;
    grpc::ByteBuffer incoming_;
    RawOutcome outcome_;
    std::promise<RawOutcome> done_;
    std::shared_future<RawOutcome> future_;
    std::shared_ptr<RawCall> self_;
};

inline RawOutcome raw_call(std::uint16_t port, const std::string& path, std::vector<std::string> frames) {
    return RawCall::start(raw_channel(port), path, std::move(frames))->wait();
}

// One call of a table: frames sent on a path, and the status and reply
// frames it must get.
struct RawCallCase {
    const char* name;
    std::string path;
    std::vector<std::string> frames;
    grpc::StatusCode code;
    std::string message;
    std::vector<std::string> replies;
};

// Makes the call on [::1]:port and expects the case's answer.
inline void expect_raw_call(std::uint16_t port, const RawCallCase& call) {
    const RawOutcome got = raw_call(port, call.path, call.frames);
    EXPECT_EQ(got.code, call.code);
    EXPECT_EQ(got.message, call.message);
    EXPECT_EQ(got.replies, call.replies);
}

}  // namespace qel_test_support
