/*
 * Provides the small application the HTTP layer's tests run against, and the clients that probe
 * it. route() dispatches on the request path. The Events object it shares with the test records
 * body outcomes, gate arrivals and hold marks under one mutex, so test threads can wait on them
 * with a 60-second limit. TestServer runs serve() with that application on an ephemeral [::1] port
 * and its own runtime. run_program and curl spawn external programs whose output ProgramRun::reply
 * parses, while RawClient writes exact bytes over a blocking socket and parses replies with Beast.
 */
#pragma once
// Helpers of the HTTP layer's tests: a server on a free port of [::1] with a
// small test application, curl and h2load as subprocesses, and a raw blocking
// client for what they cannot show.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/http/message.hpp"
#include "gateway/http/server.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/sync/oneshot.hpp"

// Passed to posix_spawnp so each child inherits the test's environment, PATH included.
extern char** environ;

namespace qel_http_test {

namespace asio = boost::asio;
using qel_api_gateway::http::BodyError;
using qel_api_gateway::http::BodySource;
using qel_api_gateway::http::Handler;
using qel_api_gateway::http::Header;
using qel_api_gateway::http::Request;
using qel_api_gateway::http::Response;

// The body limit the gateway's JSON routes use.
inline constexpr std::size_t kBodyLimit = 2'097'152;
// A reply as large as the largest JSON replies (vision images).
inline constexpr std::size_t kBigSize = 17 * 1024 * 1024 + 13;
// How many requests the "/gate" route holds until all have arrived.
inline constexpr int kGateCount = 3;

// Built once on first use and shared. Each letter depends on both the offset and the 4096-byte
// block, so a misplaced or duplicated block shows: offset 0 is 'a', offset 1 is 'h' (7 mod 26),
// and offset 4096 is (28672 + 1) mod 26 = 21, 'v'.
inline const std::string& big_body() {
    static const std::string body = [] {
        std::string text(kBigSize, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        return text;
    }();
    return body;
}

// What the test application saw, for tests that wait on it.
class Events {
public:
    // Notifying all waiters lets any of the wait_* methods re-check its own condition.
    void body_outcome(std::string outcome) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
    }

    // Waits for the n-th (from 1) body outcome.
    std::string wait_body_outcome(std::size_t n) {
        std::unique_lock lock(mutex_);
        const bool arrived = changed_.wait_for(lock, std::chrono::seconds(60), [&] { return outcomes_.size() >= n; });
        return arrived ? outcomes_[n - 1] : "<none>";
    }

    // "/gate": the requests wait for one another.
    qel_api_utils::sync::OneShotReceiver<int> enter_gate() {
        // Each caller gets its own receiver, and the kGateCount-th arrival moves all waiting
        // senders out of gate_, so the next arrivals form a new group. The senders fire after the
        // lock is released. entered_ counts every arrival ever, not just the current group.
        auto [tx, rx] = qel_api_utils::sync::make_oneshot<int>();
        std::vector<qel_api_utils::sync::OneShotSender<int>> release;
        {
            std::lock_guard lock(mutex_);
            ++entered_;
            gate_.push_back(std::move(tx));
            if (static_cast<int>(gate_.size()) == kGateCount) release = std::move(gate_);
            changed_.notify_all();
        }
        for (auto& sender : release) sender.send(1);
        return std::move(rx);
    }

    // Waits until `n` requests have come to the gate.
    bool wait_at_gate(int n) {
        // Returns false if fewer than `n` requests arrived within 60 s.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ >= n; });
    }

    // "/hold": "held" once a request waits there, "abandoned" once its
    // client has gone.
    void hold_mark(std::string mark) {
        std::lock_guard lock(mutex_);
        marks_.push_back(std::move(mark));
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so callers may inspect it while handlers keep marking.
    std::vector<std::string> hold_marks() {
        std::lock_guard lock(mutex_);
        return marks_;
    }
    // Waits until `n` marks have been made; false after 60 s.
    bool wait_hold_marks(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return marks_.size() >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> outcomes_;
    std::vector<qel_api_utils::sync::OneShotSender<int>> gate_;
    int entered_ = 0;
    std::vector<std::string> marks_;
};

// Takes the body, then waits until the request's client has gone.
inline asio::awaitable<Response> hold(std::shared_ptr<Events> events, Request request,
                                      std::shared_ptr<BodySource> body) {
    // Without a client_gone signal the route cannot tell when to stop waiting, so it answers 500
    // at once.
    if (!request.client_gone) co_return Response{500, {}, "no client_gone"};
    if (!(co_await body->read_all(kBodyLimit)).ok()) co_return Response{400, {}, {}};
    // A timer set to the far future serves as a wait that only cancel() ends.
    auto gone = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
    // The stop may be signalled from another thread, so the cancel is posted onto the timer's
    // executor. The result of on_stop is kept in `wake` so that it lives until the coroutine ends.
    const auto wake =
        request.client_gone->on_stop([gone] { asio::post(gone->get_executor(), [gone] { gone->cancel(); }); });
    events->hold_mark("held");
    // The loop re-checks stopped() after every wake, so a wake that is not the stop waits again.
    while (!request.client_gone->stopped()) {
        boost::system::error_code ec;
        co_await gone->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    events->hold_mark("abandoned");
    // Once marked abandoned this answer is returned, yet the tests expect no response from it to
    // reach the client.
    co_return Response{200, {}, "answered after all"};
}

inline asio::awaitable<Response> route(std::shared_ptr<Events> events, Request request,
                                       std::shared_ptr<BodySource> body) {
    const std::string& path = request.path;
    // Lines are written as method, path, each host, then each header, so a test can match
    // "/echo\nhost ..." against the hosts the request carried.
    if (path == "/echo") {
        std::string text = fmt::format("method {}\npath {}\n", request.method, request.path);
        for (const auto& host : request.hosts) text += fmt::format("host {}\n", host);
        for (const auto& field : request.headers) text += fmt::format("{}: {}\n", field.name, field.value);
        co_return Response{200, {{"content-type", "text/plain"}}, std::move(text)};
    }
    if (path == "/body") {
        // Body outcomes are recorded before answering, so a test can wait on them even when the
        // client never sees the answer.
        auto read = co_await body->read_all(kBodyLimit);
        if (read.ok()) {
            events->body_outcome(fmt::format("read {}", read->size()));
            co_return Response{200, {}, fmt::format("read {}", read->size())};
        }
        if (read.error().kind == BodyError::Kind::TooLarge) {
            events->body_outcome("too large");
            co_return Response{413, {}, "too large"};
        }
        events->body_outcome("failed");
        co_return Response{400, {}, "failed: " + read.error().text};
    }
    // Answers without reading the body, which lets tests see what the server does with a body
    // still arriving after the answer.
    if (path == "/early") co_return Response{413, {{"content-type", "text/plain"}}, "refused early"};
    if (path == "/big") co_return Response{200, {}, big_body()};
    if (path == "/empty") co_return Response{200, {}, {}};
    if (path == "/throw") throw std::runtime_error("boom");
    if (path == "/interim") co_return Response{101, {}, {}};
    if (path == "/hold") co_return co_await hold(std::move(events), std::move(request), std::move(body));
    if (path == "/gate") {
        auto gate = events->enter_gate();
        co_await gate.async_receive(asio::use_awaitable);
        co_return Response{200, {}, "passed"};
    }
    co_return Response{404, {}, {}};
}

// Every request shares the one Events object through the captured shared_ptr.
inline Handler test_handler(std::shared_ptr<Events> events) {
    return [events](Request request, std::shared_ptr<BodySource> body) {
        return route(events, std::move(request), std::move(body));
    };
}

// serve() on a free port of [::1], on its own runtime; torn down with it.
class TestServer {
public:
    // Port 0 lets the kernel pick a free port, which is then read back from the acceptor; a failed
    // listen throws. `served_` holds serve()'s eventual result.
    explicit TestServer(unsigned threads = 2) : events_(std::make_shared<Events>()) {
        runtime_ = std::move(*qel_api_utils::runtime::Runtime::create(threads));
        auto acceptor = qel_api_gateway::http::listen(runtime_->executor(),
                                                      {asio::ip::address_v6::loopback(), 0});
        if (!acceptor.ok()) throw std::runtime_error(acceptor.error().text);
        port_ = acceptor->local_endpoint().port();
        served_ = qel_test_support::start(*runtime_,
                                          qel_api_gateway::http::serve(std::move(*acceptor), test_handler(events_)));
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const { return fmt::format("http://[::1]:{}{}", port_, path); }
    Events& events() { return *events_; }

private:
    std::shared_ptr<Events> events_;
    std::unique_ptr<qel_api_utils::runtime::Runtime> runtime_;
    std::uint16_t port_ = 0;
    std::future<qel_api_utils::Result<void>> served_;
};

struct HttpReply {
    std::string status_line;
    unsigned status = 0;
    std::vector<unsigned> interim;         // 1xx statuses before the final one
    std::vector<Header> headers;           // names lower-cased
    std::string body;

    // Returns the first field with exactly this name, or null; names are stored lower-cased, so
    // pass a lower-case name.
    const std::string* header(std::string_view name) const {
        for (const auto& field : headers) {
            if (field.name == name) return &field.value;
        }
        return nullptr;
    }
};

struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;

    // Splits `curl -i` output into the final response and its interim ones.
    HttpReply reply() const {
        HttpReply reply;
        std::size_t at = 0;
        for (;;) {
            const std::size_t end = out.find("\r\n\r\n", at);
            if (end == std::string::npos) return reply;
            std::istringstream head(out.substr(at, end - at));
            std::string line;
            std::getline(head, line);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            reply.status_line = line;
            const auto space = line.find(' ');
            // Takes the three characters after the first space, so "HTTP/2 200" gives 200 and a
            // line without a space gives 0.
            reply.status = space == std::string::npos ? 0 : std::stoul(line.substr(space + 1, 3));
            at = end + 4;
            if (reply.status >= 100 && reply.status < 200) {
                reply.interim.push_back(reply.status);
                continue;
            }
            while (std::getline(head, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                // Drops the spaces after the colon; trailing spaces stay in the value.
                value.erase(0, value.find_first_not_of(' '));
                reply.headers.push_back({name, value});
            }
            reply.body = out.substr(at);
            return reply;
        }
    }
};

// Runs a program (found on PATH) to its end, stdin from `stdin_path`.
inline ProgramRun run_program(std::vector<std::string> words, const std::string& stdin_path = "/dev/null") {
    // stdout and stderr go to files in a temporary directory and are read back after the child
    // exits. exit_code stays -1 when the spawn fails or the child does not exit normally. `words`
    // is taken by value so its strings can supply the mutable char* that argv needs.
    qel_test_support::TempDir dir;
    const auto out_path = dir.path() / "out";
    const auto err_path = dir.path() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ProgramRun run;
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto slurp = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

// Runs curl with `args` (after "-sS"), stdin from `stdin_path`.
inline ProgramRun curl(const std::vector<std::string>& args, const std::string& stdin_path = "/dev/null") {
    // "-sS" keeps curl's progress output away but still reports errors on stderr.
    std::vector<std::string> words{"curl", "-sS"};
    words.insert(words.end(), args.begin(), args.end());
    return run_program(std::move(words), stdin_path);
}

// A file of `size` bytes, removed with the TempDir.
inline std::string body_file(const qel_test_support::TempDir& dir, std::size_t size) {
    // The file is named by its size, so two calls with the same size in one directory name the
    // same file.
    return dir.write(fmt::format("body_{}", size), std::string(size, 'x')).string();
}

// A blocking client on its own socket, for byte-exact requests.
class RawClient {
public:
    // io_ is declared before socket_, so it exists when socket_ is built on it.
    explicit RawClient(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::address_v6::loopback(), port});
    }

    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

    // Reads one response; `head_request`: it has no body whatever its length says.
    HttpReply read_response(bool head_request = false) {
        namespace bhttp = boost::beast::http;
        bhttp::response_parser<bhttp::string_body> parser;
        // Lifting Beast's body limit lets replies as large as big_body() parse. skip() tells the
        // parser that no body follows the head. Bytes read past this response stay in buffer_ for
        // read_bytes() and read_to_end().
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.skip(head_request);
        bhttp::read(socket_, buffer_, parser);
        const auto& message = parser.get();
        HttpReply reply;
        reply.status = message.result_int();
        for (const auto& field : message) {
            std::string name(field.name_string().data(), field.name_string().size());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            reply.headers.push_back({name, std::string(field.value().data(), field.value().size())});
        }
        reply.body = message.body();
        return reply;
    }

    // Reads exactly `n` bytes (after what read_response left buffered).
    std::string read_bytes(std::size_t n) {
        // Bytes the parser already pulled off the socket are consumed first, and only the
        // shortfall is read from the socket.
        std::string out = take_buffered(n);
        if (out.size() < n) {
            std::string more(n - out.size(), '\0');
            asio::read(socket_, asio::buffer(more));
            out += more;
        }
        return out;
    }

    // Reads until the server closes; true when it closed cleanly (EOF, not a
    // reset), with the bytes it sent before.
    bool read_to_end(std::string* rest = nullptr) {
        // Collects everything until any read error. Only eof counts as a clean close, so a
        // connection reset returns false, with the bytes received before it still in `rest`.
        std::string got = take_buffered(std::numeric_limits<std::size_t>::max());
        boost::system::error_code ec;
        char chunk[16384];
        for (;;) {
            const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
            got.append(chunk, n);
            if (ec) break;
        }
        if (rest) *rest = got;
        return ec == asio::error::eof;
    }

    void close() { socket_.close(); }
    asio::ip::tcp::socket& socket() { return socket_; }

private:
    std::string take_buffered(std::size_t n) {
        // Takes at most `n` bytes from the front of buffer_ and consumes them, so later reads do
        // not see them again.
        const std::size_t take = std::min(n, buffer_.size());
        std::string out(static_cast<const char*>(buffer_.data().data()), take);
        buffer_.consume(take);
        return out;
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace qel_http_test
