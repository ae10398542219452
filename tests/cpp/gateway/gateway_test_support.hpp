#pragma once
// Driving the gateway's application without a transport: a request body as
// a connection hands it over, and a request run to its response.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <string>
#include <variant>
#include <vector>

#include "gateway/http/message.hpp"
#include "support/run_coroutine.hpp"
#include "utils/runtime/runtime.hpp"

namespace qel_gateway_test {

namespace http = qel_api_gateway::http;

// A body already received whole (longer than the limit: TooLarge, as a
// connection reports it), or a receive failure. Counts the reads.
class FakeBody final : public http::BodySource {
public:
    explicit FakeBody(std::string body = {}) : outcome_(std::move(body)) {}
    explicit FakeBody(http::BodyError error) : outcome_(std::move(error)) {}

    boost::asio::awaitable<http::BodyResult> read_all(std::size_t limit) override {
        ++reads_;
        if (const auto* error = std::get_if<http::BodyError>(&outcome_)) co_return *error;
        const auto& body = std::get<std::string>(outcome_);
        if (body.size() > limit) co_return http::BodyError{http::BodyError::Kind::TooLarge, {}};
        co_return body;
    }

    int reads() const { return reads_.load(); }

private:
    std::variant<std::string, http::BodyError> outcome_;
    std::atomic<int> reads_{0};
};

inline http::Request request(std::string method, std::string path, std::vector<http::Header> headers = {}) {
    return http::Request{std::move(method), std::move(path), std::move(headers)};
}

inline const std::vector<http::Header> kJson = {{"content-type", "application/json"}};

// Runs the application on one request to its response.
inline http::Response serve(qel_api_utils::runtime::Runtime& rt, const http::Handler& app, http::Request req,
                            std::shared_ptr<FakeBody> body = std::make_shared<FakeBody>()) {
    return qel_test_support::run(rt, app(std::move(req), std::move(body)));
}

}  // namespace qel_gateway_test
