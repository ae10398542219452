/*
 * Watches an HTTP/1.1 socket while a handler runs. start() makes the shared State once and begins
 * a chain of reads; each completion appends to early and reads again until an error, finish() or
 * kHeadLimit stops it. An error outside finish() marks the watch gone and stops client_gone.
 * finish() cancels the read, waits on ended, then moves early into the connection's buffer.
 */
#include "gateway/http/detail/peer_watch.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string>

#include "gateway/http/detail/answer.hpp"

namespace qel_api_gateway::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using qel_api_utils::runtime::StopRegistry;

// The socket lives in the connection's frame, which waits in finish() for the
// read to end.
struct PeerWatch::State {
    // The timer expires at the end of time, so async_wait on it returns only when cancel() is
    // called.
    explicit State(asio::ip::tcp::socket& s)
        : socket(&s), ended(s.get_executor(), asio::steady_timer::time_point::max()) {}
    asio::ip::tcp::socket* socket;
    std::shared_ptr<StopRegistry> client_gone;
    std::array<char, 4096> chunk;
    std::string early;
    bool reading = false;
    bool finishing = false;  // the handler has returned: the read is cancelled, not the client gone
    bool gone = false;
    asio::steady_timer ended;  // finish() waits on it; cancel() wakes it
};

void PeerWatch::start(std::shared_ptr<StopRegistry> client_gone) {
    if (!state_) state_ = std::make_shared<State>(*socket_);
    state_->client_gone = std::move(client_gone);
    read(state_);
}

asio::awaitable<void> PeerWatch::finish(boost::beast::flat_buffer& buffer) {
    if (!state_) co_return;
    state_->finishing = true;
    // Without a read in flight nothing would cancel ended, so waiting then would never return.
    if (state_->reading) {
        error_code ec;
        socket_->cancel(ec);
        co_await state_->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    const auto space = buffer.prepare(state_->early.size());
    buffer.commit(asio::buffer_copy(space, asio::buffer(state_->early)));
    state_->early.clear();
    state_->finishing = false;
    state_->client_gone.reset();
}

bool PeerWatch::gone() const { return state_ && state_->gone; }

void PeerWatch::read(std::shared_ptr<State> state) {
    state->reading = true;
    State& s = *state;
    s.socket->async_read_some(asio::buffer(s.chunk), [state = std::move(state)](error_code ec, std::size_t n) {
        state->early.append(state->chunk.data(), n);
        // The size is checked before each next read, so early can pass kHeadLimit by less than one
        // 4096-byte chunk.
        if (!ec && !state->finishing && state->early.size() < kHeadLimit) {
            read(state);
            return;
        }
        state->reading = false;
        // EOF arrives as an error too, so a client that closes counts as gone; the abort caused by
        // finish() does not.
        if (ec && !state->finishing) {
            state->gone = true;
            state->client_gone->stop();
        }
        state->ended.cancel();
    });
}

}  // namespace qel_api_gateway::http::detail
