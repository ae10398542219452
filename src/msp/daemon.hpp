#pragma once
// The MSP daemon: one worker thread that alone owns the flight-controller
// transmitter, one frame encoder and one decoder. Everything the service
// sends to the flight controller arrives as an MspCommand on the daemon's
// bounded command channel (capacity 100). The worker serves one batch at a
// time: every SET of the batch first (MSP v2 frames, flag 1, no reply read),
// then the GETs, one exchange per distinct code, whose reply goes to every
// waiter of that code.
// The firmware's answers to SETs, which arrive while a later GET waits, are
// told from that GET's reply (detail/reply_finder.hpp).
//
// How a coroutine talks to the daemon (MspServiceImpl does this):
//
//   MspCommandSender tx = handle.get_command_sender();   // keep it for life
//
//   // GET: queue, then await the reply without blocking the io thread.
//   Result<MspReply> r = co_await tx.get(108);
//   //   r failed: the GET got no answer. Internal "sending on a
//   //   disconnected channel": the worker has ended; DeadlineExceeded
//   //   "channel closed": the daemon released the GET unanswered (it was
//   //   stopping). Otherwise *r is the daemon's answer: the reply's payload,
//   //   or Internal with the daemon's text when the exchange failed.
//
//   // SET: queued, fire-and-forget (waits for room if 100 are queued).
//   // A payload over codec::kMaxPayloadLength cannot be framed: the daemon
//   // only logs that, so refuse it before queueing.
//   Result<void> s = co_await tx.set(200, payload);
//
// A plain thread uses send() with a command it built itself (for a GET, put
// the sending end of make_oneshot<MspReply>() into `response`).

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "utils/bytes.hpp"
#include "utils/io_error.hpp"
#include "utils/result.hpp"
#include "utils/sync/bounded_channel.hpp"
#include "utils/sync/oneshot.hpp"

namespace qel_api_msp {

// The transport the daemon opens.
struct TransportConfig {
    struct Serial {
        std::string port;
        std::uint32_t baud_rate = 0;
    };
    struct Tcp {
        std::string addr;  // numeric "host:port" or "[v6]:port"
    };
    std::variant<Serial, Tcp> kind;

    static TransportConfig serial(std::string port, std::uint32_t baud_rate) {
        return {Serial{std::move(port), baud_rate}};
    }
    static TransportConfig tcp(std::string addr) { return {Tcp{std::move(addr)}}; }
};

// The daemon's answer to one GET waiter: the reply frame's payload, or
// Internal with the daemon's text ("Encode error: {}", "Transport error: {}",
// "Не удалось декодировать ответ: code={}, {} bytes", "CRC/packet ошибка:
// code={}").
using MspReply = qel_api_utils::Result<qel_api_utils::Bytes>;

// One request to the daemon. `response` is present on every GET and absent
// on SETs; dropping it unanswered tells the waiter "channel closed".
struct MspCommand {
    std::uint16_t code = 0;
    qel_api_utils::Bytes payload;
    bool is_set = false;
    std::optional<qel_api_utils::sync::OneShotSender<MspReply>> response;
};

inline constexpr std::size_t kCommandChannelCapacity = 100;

// A sending end of the command channel. Copyable and cheap; usable from any
// thread and any coroutine. Keeping one does not keep the worker alive:
// after MspDaemonHandle::stop every send fails.
class MspCommandSender {
public:
    explicit MspCommandSender(qel_api_utils::sync::BoundedSender<MspCommand> tx) : tx_(std::move(tx)) {}

    // Queues a GET and awaits its reply (see the header comment for errors).
    boost::asio::awaitable<qel_api_utils::Result<MspReply>> get(std::uint16_t code,
                                                                qel_api_utils::Bytes payload = {}) const;
    // Queues a SET; success means queued. Internal "sending on a disconnected
    // channel" once the worker has ended.
    boost::asio::awaitable<qel_api_utils::Result<void>> set(std::uint16_t code, qel_api_utils::Bytes payload) const;

    // Blocking forms for plain threads: false when the worker has ended.
    bool send(MspCommand command) const { return tx_.send(std::move(command)); }
    boost::asio::awaitable<bool> async_send(MspCommand command) const { return tx_.async_send(std::move(command)); }

private:
    qel_api_utils::sync::BoundedSender<MspCommand> tx_;
};

// The outside owner of the daemon's worker thread, held by the MSP service's
// main task. It owns the thread from the instant it starts; destroying the
// handle stops the worker and joins it, so the transport is closed when the
// handle is gone. Movable; its methods are called by one owner at a time,
// except stop(), which any thread may call.
class MspDaemonHandle {
public:
    // Starts the worker, which opens the transport; started() tells how
    // that went. Fails (Other) only when no thread or stop descriptor can
    // be had.
    static qel_api_utils::IoResult<MspDaemonHandle> start(TransportConfig config);

    // Awaits the outcome of opening the transport, for at most 15 s (then
    // the worker is stopped). Errors: the transmitter's error unchanged, or
    // TimedOut "Timeout waiting for transmitter initialization". Call once;
    // the handle must outlive the wait only as the worker's owner: the wait
    // itself holds what it needs.
    boost::asio::awaitable<qel_api_utils::IoResult<void>> started();

    // start() and started(), waited for on the calling thread (tests,
    // benchmarks): the handle once the transport is open.
    static qel_api_utils::IoResult<MspDaemonHandle> create(TransportConfig config);

    MspDaemonHandle(MspDaemonHandle&&) noexcept;
    MspDaemonHandle& operator=(MspDaemonHandle&&) noexcept;
    ~MspDaemonHandle();

    MspCommandSender get_command_sender() const;

    // Tells the worker to end, at once in every state: a wait for a command,
    // a write the line does not take, a read of a reply, a drain of the
    // line, a connect attempt and a reconnect pause all wake. A frame being
    // written is cut there. Nothing more is written: queued SETs are dropped
    // unsent, queued GETs and the one in progress are released unanswered
    // ("channel closed"), and later sends fail. What the kernel still holds
    // for the line goes too (the transmitter drops it as it closes), so the
    // controller gets no more than its side had received. Idempotent.
    void stop();

    // Waits for the worker thread to end. Fails (Internal) when the worker
    // ended abnormally. Returns at once when already joined.
    qel_api_utils::Result<void> join();

    struct Shared;  // state shared with the worker thread

private:
    MspDaemonHandle(qel_api_utils::sync::BoundedSender<MspCommand> tx, std::shared_ptr<Shared> shared,
                    qel_api_utils::sync::OneShotReceiver<qel_api_utils::IoResult<void>> started, std::thread worker);

    std::optional<qel_api_utils::sync::BoundedSender<MspCommand>> command_sender_;
    std::shared_ptr<Shared> shared_;
    std::optional<qel_api_utils::sync::OneShotReceiver<qel_api_utils::IoResult<void>>> started_;
    std::thread worker_;
};

}  // namespace qel_api_msp
