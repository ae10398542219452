#include "msp/run.hpp"

#include <boost/asio/this_coro.hpp>

#include "msp/daemon.hpp"
#include "msp/grpc_service/server.hpp"
#include "msp/grpc_service/service_impl.hpp"
#include "proto/debug_text.hpp"
#include "proto/status_text.hpp"
#include "qel/config.pb.h"
#include "rpc/client.hpp"
#include "rpc/observer_client.hpp"
#include "rpc/server.hpp"
#include "utils/log/log.hpp"
#include "utils/runtime/step.hpp"

namespace qel_api_msp {

namespace asio = boost::asio;
using qel_api_rpc::Channel;
using qel_api_rpc::unary_call;
using qel_api_proto::status_error;
using qel_api_rpc::ObserverServiceClient;
using qel_api_utils::Error;
using qel_api_utils::IoResult;
using qel_api_utils::Result;
using qel_api_utils::runtime::step;
using qel_api_utils::runtime::stopped_error;
using qel_api_utils::runtime::StopRegistry;

namespace {

constexpr const char* kTarget = "qel_api_msp";
constexpr const char* kServiceName = "msp";

TransportConfig choose_transport(const qel::config::MspConfig& config) {
    // Exactly "serial", byte for byte; anything else (the empty text too) is TCP.
    if (config.transport() == "serial") {
        QEL_INFO(kTarget, "Выбрана конфигурация передатчика - serial (адрес: {}, скорость: {})", config.serial_port(),
                 config.baudrate());
        return TransportConfig::serial(config.serial_port(), config.baudrate());
    }
    QEL_INFO(kTarget, "Выбрана конфигурация передатчика - tcp (адрес: {}:{})", config.ip(), config.port());
    return TransportConfig::tcp(fmt::format("{}:{}", config.ip(), config.port()));
}

// Stops the daemon and waits for its thread; a worker that ended abnormally
// is only logged.
void stop_daemon(MspDaemonHandle& daemon) {
    daemon.stop();
    if (auto joined = daemon.join(); !joined.ok()) {
        QEL_ERROR(kTarget, "Не удалось запустить MSP daemon: {}", joined.error().text);
    }
}

}  // namespace

qel_api_utils::runtime::MainTask run(qel_api_utils::Addrs addrs, std::shared_ptr<StopRegistry> stops) {
    using qel_api_utils::kConfigAddr;
    using qel_api_utils::kMspAddr;
    using qel_api_utils::kObserverAddr;

    // A taken port (a second MSP service, say) ends the service before it
    // waits at the observer or opens the link, with the system's text
    // ("Address already in use (os error 98)"): the observer hears nothing,
    // so the service already running there stays ready.
    QEL_CO_TRY(bound, qel_api_rpc::check_bind(addrs[kMspAddr]));

    // "transport error" when the observer cannot be reached.
    QEL_CO_TRY(observer, co_await step(stops, ObserverServiceClient::connect(addrs[kObserverAddr], stops)));

    // The reply's `ready` is not read: any answer lets the service start.
    QEL_CO_TRY(allowed, co_await step(stops, observer->wait_for_service(kServiceName), status_error));

    QEL_CO_TRY(config_channel, co_await step(stops, Channel::connect(addrs[kConfigAddr], stops)));

    QEL_DEBUG(kTarget, "MSP Service allowed to start by Observer");

    QEL_CO_TRY(msp_config, co_await step(stops,
                                         unary_call<qel::config::MspConfig>(
                                             *config_channel, "/qel.config.ConfigService/GetMSPConfig",
                                             qel::config::GetConfigRequest{}, stops),
                                         status_error));

    // The listen address is always the table's; the config's `grpc` section
    // is not read. The handle owns the daemon's thread from here on, and the
    // stop action (which may run on another thread) shares it: a stop while
    // the transport opens abandons the connect or pause in progress.
    auto daemon_started = MspDaemonHandle::start(choose_transport(*msp_config));
    if (!daemon_started.ok()) co_return daemon_started.error().to_error();
    auto daemon = std::make_shared<MspDaemonHandle>(std::move(*daemon_started));
    auto daemon_stop = stops->on_stop([daemon] { daemon->stop(); });
    auto opened = co_await daemon->started();
    if (stops->stopped()) co_return stopped_error();
    if (!opened.ok()) {
        // A daemon that cannot open its transport is the one start-up failure
        // the observer hears of; its answer changes nothing.
        (void)co_await observer->notify_failed(kServiceName);
        if (stops->stopped()) co_return stopped_error();
        co_return opened.error().to_error();
    }
    QEL_DEBUG(kTarget, "MSP Daemon started");

    auto impl = grpc_service::MspServiceImpl::create(daemon->get_command_sender());

    QEL_DEBUG(kTarget, "Попытка получения данных о плате");
    QEL_CO_TRY(board, co_await step(stops, impl->get_board_info(), status_error));
    QEL_DEBUG(kTarget, "{}", qel_api_proto::debug_text(*board));
    QEL_DEBUG(kTarget, "Detected drone board: {}", board->board_identifier());

    qel::config::SelectedDroneRequest select;
    select.set_name(board->board_identifier());
    QEL_CO_TRY(selected, co_await step(stops,
                                       unary_call<google::protobuf::Empty>(
                                           *config_channel, "/qel.config.ConfigService/SelectConfigByDrone",
                                           std::move(select), stops),
                                       status_error));

    // Bound before the observer hears "ready": a port taken since the check
    // above fails the service instead of announcing a server that is not
    // there.
    auto server = grpc_service::serve_msp_grpc(addrs[kMspAddr], std::move(impl), co_await asio::this_coro::executor,
                                              stops);
    QEL_DEBUG(kTarget, "MSP gRPC server listening on {}", addrs[kMspAddr].to_string());
    if (!server.ok()) {
        QEL_ERROR(kTarget, "MSP gRPC server ошибка: {}", server.error().text);
        daemon_stop.reset();
        stop_daemon(*daemon);
        (void)co_await observer->notify_failed(kServiceName);
        if (stops->stopped()) co_return stopped_error();
        co_return std::move(server).error();
    }

    // No pause before "ready": the listener is bound above, so a client the
    // observer releases finds the server there.
    QEL_CO_TRY(notified, co_await step(stops, observer->notify_ready(kServiceName), status_error));
    QEL_DEBUG(kTarget, "MSP service ready, notify Observer");

    auto served = co_await (*server)->wait();
    if (stops->stopped()) co_return stopped_error();
    if (served.ok()) {
        QEL_INFO(kTarget, "MSP gRPC сервер остановлен");
    } else {
        QEL_ERROR(kTarget, "MSP gRPC server ошибка: {}", served.error().text);
    }

    daemon_stop.reset();
    stop_daemon(*daemon);
    QEL_DEBUG(kTarget, "MSP daemon stopped");
    if (!served.ok()) co_return std::move(served).error();
    co_return qel_api_utils::ok_result();
}

}  // namespace qel_api_msp
