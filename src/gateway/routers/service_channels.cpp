/*
 * Opens the gateway's three service channels at once. connect_services spawns one connect_into
 * coroutine per address on the caller's executor. Each coroutine runs connect_with_retry and
 * passes its Result back through a one-shot, and the caller then collects the three receivers in a
 * fixed order. connect_with_retry falls back to a lazy channel when its eager attempts run out, so
 * a connection fails only on a stop or when its task ends without sending.
 */
#include "gateway/routers/service_channels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <optional>

#include "utils/log/log.hpp"
#include "utils/runtime/pause.hpp"
#include "utils/sync/oneshot.hpp"

namespace qel_api_gateway::routers {

namespace asio = boost::asio;
using qel_api_rpc::Channel;
using qel_api_utils::Error;
using qel_api_utils::Result;
using qel_api_utils::runtime::StopRegistry;
using qel_api_utils::sync::OneShotReceiver;
using qel_api_utils::sync::OneShotSender;

namespace {

constexpr const char* kTarget = "qel_api_gateway::routers";
constexpr auto kPause = std::chrono::milliseconds(500);
constexpr std::uint8_t kAttempts = 3;

asio::awaitable<void> connect_into(qel_api_utils::SocketAddr addr, std::shared_ptr<StopRegistry> stops,
                                   OneShotSender<Result<Channel>> tx) {
    tx.send(co_await connect_with_retry(addr, kAttempts, std::move(stops)));
}

}  // namespace

asio::awaitable<Result<Channel>> connect_with_retry(qel_api_utils::SocketAddr addr, std::uint8_t attempts,
                                                    std::shared_ptr<StopRegistry> stops) {
    // With attempts 0 the loop never runs and the lazy channel is returned at once. With 3, a peer
    // that stays down costs three connects and three 500 ms pauses before the fallback.
    for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
        auto channel = co_await Channel::connect(addr, stops, kGatewayChannel);
        // The stop is checked before the result, so a stop that arrives during a successful
        // connect still ends the call with the stopped error instead of a channel.
        if (stops->stopped()) co_return qel_api_utils::runtime::stopped_error();
        if (channel.ok()) co_return std::move(*channel);
        QEL_WARN(kTarget, "Попытка {}/{} подключения к {}: {}", attempt, static_cast<unsigned>(attempts),
                 addr.to_string(), channel.error().text);
        co_await qel_api_utils::runtime::pause_for(kPause);
        // A stop during the pause ends the call here rather than starting another attempt.
        if (stops->stopped()) co_return qel_api_utils::runtime::stopped_error();
    }
    QEL_WARN(kTarget, "Не удалось подключиться к {}, используем lazy-соединение", addr.to_string());
    co_return Channel::lazy(addr, kGatewayChannel);
}

asio::awaitable<Result<ServiceChannels>> connect_services(qel_api_utils::Addrs addrs,
                                                          std::shared_ptr<StopRegistry> stops) {
    using qel_api_utils::kMspAddr;
    using qel_api_utils::kNavAddr;
    using qel_api_utils::kVisAddr;
    const auto executor = co_await asio::this_coro::executor;
    // Asio 1.18 has no awaitable operators: each connection runs as a
    // coroutine of its own and hands its channel over through a one-shot.
    std::array<std::optional<OneShotReceiver<Result<Channel>>>, 3> pending;
    // Index i of entries, pending and channels always means the same service, so channels 0, 1 and
    // 2 land in msp, nav and vis in that order.
    const std::array<std::size_t, 3> entries{kMspAddr, kNavAddr, kVisAddr};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto [tx, rx] = qel_api_utils::sync::make_oneshot<Result<Channel>>();
        pending[i].emplace(std::move(rx));
        // A coroutine that ends by throwing drops its sender: seen below.
        asio::co_spawn(executor, connect_into(addrs[entries[i]], stops, std::move(tx)), asio::detached);
    }
    std::array<std::optional<Channel>, 3> channels;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Receivers are awaited in entry order while all three connections proceed side by side,
        // so a slow first service only delays reading the others. An empty optional means the
        // sender went away without sending.
        std::optional<Result<Channel>> channel = co_await pending[i]->async_receive(asio::use_awaitable);
        if (!channel) co_return Error::internal("connection task ended without a channel");
        // The first failure in entry order is returned, and any results not yet read are left
        // unread.
        if (!channel->ok()) co_return std::move(*channel).error();
        channels[i].emplace(std::move(**channel));
    }
    co_return ServiceChannels{std::move(*channels[0]), std::move(*channels[1]), std::move(*channels[2])};
}

}  // namespace qel_api_gateway::routers
