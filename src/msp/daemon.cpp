#include "msp/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <chrono>
#include <exception>
#include <map>

#include "msp/codec/decode.hpp"
#include "msp/codec/encode.hpp"
#include "msp/detail/duration_text.hpp"
#include "msp/detail/log_target.hpp"
#include "msp/detail/reply_finder.hpp"
#include "msp/detail/stop_signal.hpp"
#include "msp/transmitters/serial.hpp"
#include "msp/transmitters/tcp.hpp"
#include "utils/exception_text.hpp"
#include "utils/log/log.hpp"

namespace qel_api_msp {

namespace {

namespace asio = boost::asio;
using qel_api_utils::Error;
using qel_api_utils::IoError;
using qel_api_utils::IoErrorKind;
using qel_api_utils::IoResult;
using qel_api_utils::Result;
using qel_api_utils::sync::BoundedReceiver;
using qel_api_utils::sync::BoundedSender;
using qel_api_utils::traits::Transmitter;

constexpr const char* kTarget = detail::kDaemonLogTarget;
constexpr std::chrono::seconds kInitTimeout{15};
constexpr std::size_t kEncoderCapacity = 512;
constexpr std::size_t kDecoderCapacity = 2048;
// While callers send their next command within this long of the last batch
// (one caller after another, each as soon as it has its reply), the worker
// watches the channel this long before it sleeps: being woken costs about
// as much as the wait. Callers at a steady pace never see it spin.
constexpr std::chrono::microseconds kWorkerSpin{250};

using StartedSender = qel_api_utils::sync::OneShotSender<IoResult<void>>;
using StartedReceiver = qel_api_utils::sync::OneShotReceiver<IoResult<void>>;

IoError start_timeout() { return {IoErrorKind::TimedOut, "Timeout waiting for transmitter initialization"}; }

// The transmitter a create() made, its failure logged. A stop while the
// transport opens (a connect, a reconnect pause, the resync run's write or
// its wait) is no failure to log: the handle's owner is leaving.
template <class T>
IoResult<std::unique_ptr<Transmitter>> opened(IoResult<std::unique_ptr<T>> tx, const char* kind) {
    if (!tx.ok()) {
        if (!detail::is_stopped(tx.error())) {
            QEL_ERROR(kTarget, "Не удалось создать {} передатчик: {}", kind, tx.error().text);
        }
        return std::move(tx).error();
    }
    return std::unique_ptr<Transmitter>(std::move(*tx));
}

IoResult<std::unique_ptr<Transmitter>> open_transmitter(const TransportConfig& config, int stop_fd) {
    if (const auto* tcp = std::get_if<TransportConfig::Tcp>(&config.kind)) {
        QEL_TRY(tx, opened(transmitters::tcp::TcpTransmitter::create(tcp->addr, stop_fd), "TCP"));
        QEL_INFO(kTarget, "TCP: {}", tcp->addr);
        return tx;
    }
    const auto& serial = std::get<TransportConfig::Serial>(config.kind);
    QEL_TRY(tx, opened(transmitters::serial::SerialTransmitter::create(serial.port, serial.baud_rate, stop_fd),
                       "Serial"));
    QEL_INFO(kTarget, "Serial: {} @ {} baud", serial.port, serial.baud_rate);
    return tx;
}

// Owned by the worker thread: the only user of the transmitter, the encoder
// and the decoder.
class MspDaemonWorker {
public:
    MspDaemonWorker(BoundedReceiver<MspCommand> rx, std::unique_ptr<Transmitter> transmitter,
                    std::shared_ptr<MspDaemonHandle::Shared> shared);

    void run();

private:
    std::optional<MspCommand> next_command();
    // Each is false when the link refused the command because it stopped.
    bool serve_set(const MspCommand& set);
    bool serve_group(std::uint16_t code, std::vector<MspCommand>& group);
    static void stopped();
    static void send_error_to_all(std::vector<MspCommand>& group, const std::string& text);

    BoundedReceiver<MspCommand> rx_;
    std::unique_ptr<Transmitter> transmitter_;
    codec::Encoder encoder_;
    codec::Decoder decoder_;
    detail::SetAnswersDue set_answers_;  // SETs written since the last exchange
    std::shared_ptr<MspDaemonHandle::Shared> shared_;
    bool spin_ = false;  // the last command came within kWorkerSpin
};

}  // namespace

struct MspDaemonHandle::Shared {
    std::atomic<bool> running{true};
    detail::StopSignal stop;           // every wait of the link polls it
    std::atomic<bool> start_timed_out{false};
    std::mutex mutex;
    std::optional<std::string> abnormal_end;  // set when the worker ended by an exception
};

namespace {

bool running(const std::shared_ptr<MspDaemonHandle::Shared>& shared) {
    return shared->running.load(std::memory_order_acquire);
}

MspDaemonWorker::MspDaemonWorker(BoundedReceiver<MspCommand> rx, std::unique_ptr<Transmitter> transmitter,
                                 std::shared_ptr<MspDaemonHandle::Shared> shared)
    : rx_(std::move(rx)),
      transmitter_(std::move(transmitter)),
      encoder_(kEncoderCapacity),
      decoder_(kDecoderCapacity),
      shared_(std::move(shared)) {}

void MspDaemonWorker::run() {
    while (std::optional<MspCommand> first = next_command()) {
        std::vector<MspCommand> sets;
        std::vector<MspCommand> gets;
        auto take = [&](MspCommand&& c) { (c.is_set ? sets : gets).push_back(std::move(c)); };
        take(std::move(*first));
        while (auto more = rx_.try_recv()) take(std::move(*more));

        // SETs go first, also those that arrived after a GET of this batch;
        // then one exchange per code, groups in code order. Once the link
        // has stopped it writes nothing more, and the first command it
        // refuses ends the worker: what is left of the batch and of the
        // channel is dropped unsent, and a GET's waiter sees its reply
        // channel closed.
        for (auto& set : sets) {
            if (!serve_set(set)) return stopped();
        }
        sets.clear();  // releases any reply channel attached to a SET

        std::map<std::uint16_t, std::vector<MspCommand>> groups;
        for (auto& get : gets) groups[get.code].push_back(std::move(get));
        for (auto& [code, group] : groups) {
            if (!serve_group(code, group)) return stopped();
        }
    }
    // Woken without a command: either stop() closed the channel, or every
    // sender is gone.
    if (running(shared_)) QEL_DEBUG(kTarget, "Канал команд закрыт, daemon завершается");
    stopped();
}

void MspDaemonWorker::stopped() { QEL_DEBUG(kTarget, "MSP Daemon остановлен"); }

std::optional<MspCommand> MspDaemonWorker::next_command() {
    const auto idle_from = std::chrono::steady_clock::now();
    std::optional<MspCommand> command = spin_ ? rx_.recv_after_spin(kWorkerSpin) : rx_.recv();
    spin_ = std::chrono::steady_clock::now() - idle_from < kWorkerSpin;
    return command;
}

bool MspDaemonWorker::serve_set(const MspCommand& set) {
    auto frame = encoder_.encode_v2(set.code, set.payload, 1);
    if (!frame.ok()) {
        QEL_ERROR(kTarget, "Ошибка кодирования SET {}: {}", set.code, frame.error().text);
        return true;
    }
    auto sent = transmitter_->send(*frame);
    if (sent.ok()) {
        set_answers_.written(set.code);
        return true;
    }
    if (detail::is_stopped(sent.error())) return false;
    QEL_ERROR(kTarget, "Ошибка отправки SET {}: {}", set.code, sent.error().text);
    return true;
}

bool MspDaemonWorker::serve_group(std::uint16_t code, std::vector<MspCommand>& group) {
    auto frame = encoder_.encode(code, group.front().payload);
    if (!frame.ok()) {
        QEL_ERROR(kTarget, "Ошибка кодирования GET {}: {}", code, frame.error().text);
        send_error_to_all(group, fmt::format("Encode error: {}", frame.error().text));
        return true;
    }
    detail::ReplyFinder finder(decoder_, code, set_answers_);
    const auto started = std::chrono::steady_clock::now();
    auto read = transmitter_->request(*frame, finder);
    set_answers_.clear();
    QEL_DEBUG(kTarget, "RTT code={}: {}", code, detail::duration_text(std::chrono::steady_clock::now() - started));
    // Stopping: the waiters are released unanswered, as queued GETs are.
    if (!read.ok() && detail::is_stopped(read.error())) return false;
    if (!read.ok()) {
        QEL_ERROR(kTarget, "Oшибка передачи GET {}: {}", code, read.error().text);
        send_error_to_all(group, fmt::format("Transport error: {}", read.error().text));
        return true;
    }
    const codec::MSPMessage* answer = finder.reply();
    if (!answer) {
        send_error_to_all(group, fmt::format("Не удалось декодировать ответ: code={}, {} bytes", code, *read));
        return true;
    }
    if (answer->crc_error || answer->is_error) {
        send_error_to_all(group, fmt::format("CRC/packet ошибка: code={}", code));
        return true;
    }
    for (auto& waiter : group) {
        if (!waiter.response) continue;
        // A waiter that has gone away is skipped without notice.
        waiter.response->send(answer->payload);
        waiter.response.reset();
    }
    return true;
}

void MspDaemonWorker::send_error_to_all(std::vector<MspCommand>& group, const std::string& text) {
    for (auto& waiter : group) {
        if (!waiter.response) continue;
        waiter.response->send(Error::internal(text));
        waiter.response.reset();
    }
}

// The worker thread's entry. Reports the opening of the transport through
// `started` before it serves anything; owns everything it touches.
void daemon_worker_thread(StartedSender started, BoundedReceiver<MspCommand> rx, TransportConfig config,
                          std::shared_ptr<MspDaemonHandle::Shared> shared) {
    try {
        QEL_DEBUG(kTarget, "Worker thread spawned, creating transmitter...");
        auto transmitter = open_transmitter(config, shared->stop.fd());
        if (!transmitter.ok()) {
            shared->running.store(false, std::memory_order_release);
            started.send(std::move(transmitter).error());
            return;
        }
        started.send(IoResult<void>());
        MspDaemonWorker worker(std::move(rx), std::move(*transmitter), shared);
        worker.run();
    } catch (const std::exception& e) {
        std::lock_guard lock(shared->mutex);
        shared->abnormal_end = e.what();
    } catch (...) {
        std::lock_guard lock(shared->mutex);
        shared->abnormal_end = "unknown exception";
    }
}

void stop_worker(MspDaemonHandle::Shared& shared) {
    shared.running.store(false, std::memory_order_release);
    shared.stop.signal();
}

asio::awaitable<IoResult<void>> wait_started(StartedReceiver started, std::shared_ptr<MspDaemonHandle::Shared> shared) {
    asio::steady_timer limit(co_await asio::this_coro::executor, kInitTimeout);
    // Past the limit the worker is stopped: it abandons the connect or pause
    // in progress and reports at once, and the handle joins it promptly.
    limit.async_wait([shared](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: the outcome came in time
        shared->start_timed_out.store(true, std::memory_order_release);
        stop_worker(*shared);
    });
    std::optional<IoResult<void>> outcome = co_await started.async_receive(asio::use_awaitable);
    limit.cancel();
    // A worker that ended without reporting (an exception) counts as late.
    if (!outcome || shared->start_timed_out.load(std::memory_order_acquire)) co_return start_timeout();
    co_return std::move(*outcome);
}

asio::awaitable<void> store_started(asio::awaitable<IoResult<void>> wait, std::optional<IoResult<void>>* out) {
    *out = co_await std::move(wait);
}

asio::awaitable<Result<MspReply>> send_get(BoundedSender<MspCommand> tx, std::uint16_t code,
                                           qel_api_utils::Bytes payload) {
    auto [reply_tx, reply_rx] = qel_api_utils::sync::make_oneshot<MspReply>();
    MspCommand command{code, std::move(payload), false, std::move(reply_tx)};
    if (!co_await tx.async_send(std::move(command))) {
        co_return Error::internal("sending on a disconnected channel");
    }
    std::optional<MspReply> reply = co_await reply_rx.async_receive(asio::use_awaitable);
    if (!reply) co_return Error::deadline_exceeded("channel closed");
    co_return std::move(*reply);
}

asio::awaitable<Result<void>> send_set(BoundedSender<MspCommand> tx, std::uint16_t code,
                                       qel_api_utils::Bytes payload) {
    MspCommand command{code, std::move(payload), true, std::nullopt};
    if (!co_await tx.async_send(std::move(command))) {
        co_return Error::internal("sending on a disconnected channel");
    }
    co_return qel_api_utils::ok_result();
}

}  // namespace

asio::awaitable<Result<MspReply>> MspCommandSender::get(std::uint16_t code, qel_api_utils::Bytes payload) const {
    return send_get(tx_, code, std::move(payload));
}

asio::awaitable<Result<void>> MspCommandSender::set(std::uint16_t code, qel_api_utils::Bytes payload) const {
    return send_set(tx_, code, std::move(payload));
}

IoResult<MspDaemonHandle> MspDaemonHandle::start(TransportConfig config) {
    auto [tx, rx] = qel_api_utils::sync::make_bounded_channel<MspCommand>(kCommandChannelCapacity);
    auto [started_tx, started_rx] = qel_api_utils::sync::make_oneshot<IoResult<void>>();
    try {
        auto shared = std::make_shared<Shared>();
        std::thread worker(daemon_worker_thread, std::move(started_tx), std::move(rx), std::move(config), shared);
        return MspDaemonHandle(std::move(tx), std::move(shared), std::move(started_rx), std::move(worker));
    } catch (const std::system_error& e) {
        return IoError::other(e.what());
    }
}

asio::awaitable<IoResult<void>> MspDaemonHandle::started() {
    assert(started_ && "started() is called once");
    StartedReceiver receiver = std::move(*started_);
    started_.reset();
    return wait_started(std::move(receiver), shared_);
}

IoResult<MspDaemonHandle> MspDaemonHandle::create(TransportConfig config) {
    QEL_TRY(handle, start(std::move(config)));
    asio::io_context io;
    std::optional<IoResult<void>> outcome;
    asio::co_spawn(io, store_started(handle->started(), &outcome), [&outcome](std::exception_ptr e) {
        if (e) outcome = IoError::other(qel_api_utils::exception_text(e));
    });
    io.run();
    // A failed start-up: the handle, destroyed here, joins the worker, which
    // ends right after reporting.
    if (!outcome) return start_timeout();
    if (!outcome->ok()) return std::move(*outcome).error();
    return std::move(*handle);
}

MspDaemonHandle::MspDaemonHandle(BoundedSender<MspCommand> tx, std::shared_ptr<Shared> shared,
                                 StartedReceiver started, std::thread worker)
    : command_sender_(std::move(tx)),
      shared_(std::move(shared)),
      started_(std::move(started)),
      worker_(std::move(worker)) {}

MspDaemonHandle::MspDaemonHandle(MspDaemonHandle&&) noexcept = default;

MspDaemonHandle& MspDaemonHandle::operator=(MspDaemonHandle&& other) noexcept {
    if (this != &other) {
        stop();
        (void)join();
        command_sender_ = std::move(other.command_sender_);
        shared_ = std::move(other.shared_);
        started_ = std::move(other.started_);
        worker_ = std::move(other.worker_);
    }
    return *this;
}

MspDaemonHandle::~MspDaemonHandle() {
    stop();
    (void)join();
}

MspCommandSender MspDaemonHandle::get_command_sender() const {
    assert(command_sender_ && "get_command_sender on a moved-from handle");
    return MspCommandSender(*command_sender_);
}

void MspDaemonHandle::stop() {
    if (!shared_) return;
    // The stop descriptor wakes a worker blocked on the line; closing the
    // channel wakes one that waits for a command. Either way it then ends
    // without serving anything, and every later send fails.
    stop_worker(*shared_);
    if (command_sender_) command_sender_->close();
}

Result<void> MspDaemonHandle::join() {
    if (!worker_.joinable()) return qel_api_utils::ok_result();
    worker_.join();
    std::lock_guard lock(shared_->mutex);
    if (shared_->abnormal_end) return Error::internal(*shared_->abnormal_end);
    return qel_api_utils::ok_result();
}

}  // namespace qel_api_msp
