// The input side of an HTTP/2 session on arbitrary bytes.
//
// Input: what a client sends after its preface, then four bytes (taken from
// the end) seeding how those bytes are cut into reads and how far the
// handlers run between reads. The session is driven as its connection
// drives it: feed a read, take the output, let the handlers run; stop
// reading when a read fails or the session has finished. The handlers answer
// at once, read the body, throw, answer with a status no request may end
// with, or answer only after yielding, by the request's path.
//
// Properties: no crash and no sanitizer finding; a handler sees a path
// without '?', lower-case header fields without pseudo-headers, within the
// head limit, and a body that is within its limit and as long as declared;
// taking output never fails while the session is open; everything settles
// once the input ends; after close() no handler is left waiting and nothing
// asks for output any more.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "gateway/http/detail/answer.hpp"
#include "gateway/http/detail/h2_session.hpp"
#include "utils/log/log.hpp"

namespace {

namespace asio = boost::asio;
using qel_api_gateway::http::BodyError;
using qel_api_gateway::http::BodySource;
using qel_api_gateway::http::Handler;
using qel_api_gateway::http::Request;
using qel_api_gateway::http::Response;
using qel_api_gateway::http::detail::H2Session;
using qel_api_gateway::http::detail::kHeadLimit;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kBodyLimit = 1024;
// Larger than a stream's initial window, so the answer waits for credit.
constexpr std::size_t kBigAnswer = 100'000;
constexpr std::size_t kPullMax = 64 * 1024;
// Far more rounds than any input needs to settle.
constexpr int kSettleRounds = 100'000;

// Formats every line (so the log calls run) and prints none.
class SilentSink final : public qel_api_utils::log::Sink {
public:
    bool enabled(qel_api_utils::log::Level, std::string_view) const override { return true; }
    void write(qel_api_utils::log::Level, std::string_view, std::string_view) override {}
};

struct Handlers {
    int started = 0;
    int finished = 0;
};

// Counts a handler out however it ends.
struct Finishing {
    Handlers& handlers;
    ~Finishing() { ++handlers.finished; }
};

enum class Kind { Echo, Body, Throw, BadStatus, Late, Big, NoContent, Count };

Kind kind_of(const std::string& path) {
    static constexpr std::pair<std::string_view, Kind> kRoutes[] = {
        {"/echo", Kind::Echo},      {"/body", Kind::Body}, {"/throw", Kind::Throw}, {"/interim", Kind::BadStatus},
        {"/gate", Kind::Late},      {"/big", Kind::Big},   {"/empty", Kind::NoContent},
    };
    for (const auto& [route, kind] : kRoutes) {
        if (path == route) return kind;
    }
    // Any other path still picks one, so mutated paths keep every kind.
    return static_cast<Kind>(path.size() % static_cast<std::size_t>(Kind::Count));
}

// A declared length the session let through is digits alone, and names the
// size of the body it then handed out.
void check_declared(const Request& request, std::size_t size) {
    const std::string* value = request.header("content-length");
    if (!value) return;
    const auto first = value->find_first_not_of('0');
    QEL_FUZZ_CHECK((first == std::string::npos ? "0" : value->substr(first)) == std::to_string(size));
}

void check_request(const Request& request) {
    QEL_FUZZ_CHECK(request.path.find('?') == std::string::npos);
    std::size_t head_bytes = 0;
    for (const auto& field : request.headers) {
        QEL_FUZZ_CHECK(!field.name.empty() && field.name[0] != ':');
        for (char c : field.name) QEL_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        head_bytes += field.name.size() + field.value.size() + 32;
    }
    QEL_FUZZ_CHECK(head_bytes <= kHeadLimit);
}

asio::awaitable<Response> answer(std::shared_ptr<Handlers> handlers, Request request,
                                 std::shared_ptr<BodySource> body) {
    ++handlers->started;
    const Finishing finishing{*handlers};
    check_request(request);
    switch (kind_of(request.path)) {
        case Kind::Echo: co_return Response{200, {{"content-type", "text/plain"}}, request.method + " " + request.path};
        case Kind::Body: {
            auto read = co_await body->read_all(kBodyLimit);
            if (!read.ok()) {
                QEL_FUZZ_CHECK(read.error().kind == BodyError::Kind::TooLarge || !read.error().text.empty());
                co_return Response{read.error().kind == BodyError::Kind::TooLarge ? 413u : 400u, {}, "refused"};
            }
            QEL_FUZZ_CHECK(read->size() <= kBodyLimit);
            check_declared(request, read->size());
            // The body is taken once.
            const auto again = co_await body->read_all(kBodyLimit);
            QEL_FUZZ_CHECK(!again.ok());
            co_return Response{200, {}, std::to_string(read->size())};
        }
        case Kind::Throw: throw std::runtime_error("handler failed");
        case Kind::BadStatus: co_return Response{101, {}, {}};
        case Kind::Late:
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return Response{200, {}, "late"};
        case Kind::Big: co_return Response{200, {}, std::string(kBigAnswer, 'b')};
        case Kind::NoContent: co_return Response{204, {}, "dropped"};
        case Kind::Count: break;
    }
    co_return Response{404, {}, {}};
}

// The session with what it touches; the io_context outlives the session.
struct Driven {
    asio::io_context io;
    std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
    bool closed = false;
    H2Session session{io.get_executor(),
                      std::make_shared<const Handler>([h = handlers](Request request, std::shared_ptr<BodySource> body) {
                          return answer(h, std::move(request), std::move(body));
                      }),
                      [this] { QEL_FUZZ_CHECK(!closed); }};

    // Takes the session's output, as the connection's writer does.
    bool pull() {
        std::string out;
        const bool ok = session.pull(out, kPullMax);
        QEL_FUZZ_CHECK(ok);
        return !out.empty();
    }

    // Runs up to `steps` ready handlers; all of them when `steps` is 0.
    bool run(std::size_t steps) {
        io.restart();  // an io_context that ran out of work stays stopped
        if (steps == 0) return io.poll() > 0;
        std::size_t ran = 0;
        while (ran < steps && io.poll_one() > 0) ++ran;
        return ran > 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool sink = qel_api_utils::log::install(std::make_unique<SilentSink>(),
                                                         qel_api_utils::log::Level::Trace);
    (void)sink;
    FuzzedDataProvider input(data, size);
    std::minstd_rand random(input.ConsumeIntegral<std::uint32_t>());
    const std::string bytes = input.ConsumeRemainingBytesAsString();

    Driven driven;
    bool reading = driven.session.feed(kPreface);
    QEL_FUZZ_CHECK(reading);
    for (std::size_t at = 0; reading && at < bytes.size() && !driven.session.finished();) {
        const std::size_t n = std::min<std::size_t>(random() % 2 ? random() % 16 : random() % 1024, bytes.size() - at);
        reading = driven.session.feed(std::string_view(bytes).substr(at, n));
        at += n;
        if (!reading) break;
        driven.pull();
        driven.run(random() % 4);
    }

    // The input has ended (or broke the protocol): what it started settles.
    if (reading) {
        int round = 0;
        for (bool moved = true; moved; ++round) {
            QEL_FUZZ_CHECK(round < kSettleRounds);
            moved = driven.pull();
            moved = driven.run(0) || moved;
        }
    }

    // The connection ends: readers still waiting for a body fail, their
    // handlers finish, and their answers are dropped.
    driven.session.close();
    driven.closed = true;
    driven.run(0);
    QEL_FUZZ_CHECK(driven.handlers->finished == driven.handlers->started);
    QEL_FUZZ_CHECK(!driven.session.feed("x"));
    std::string out;
    QEL_FUZZ_CHECK(!driven.session.pull(out, kPullMax));
    QEL_FUZZ_CHECK(out.empty());
    return 0;
}
