#include "observer/grpc_service.hpp"

#include <fmt/format.h>

namespace qel_api_observer {

namespace asio = boost::asio;
using google::protobuf::Empty;
using qel_api_utils::Error;
using qel_api_utils::Result;
using qel_api_utils::runtime::abandoned;
using qel_api_utils::runtime::abandoned_error;
using qel_api_utils::runtime::CallStops;
using state::WaitOutcome;

namespace {

// WaitForService answers an unknown name in English, the notifications in
// Russian; other services match on these texts as they stand.
Error unknown_for_wait(const std::string& name) { return Error::invalid_argument(fmt::format("unknown service: {}", name)); }
Error unknown_for_notify(const std::string& name) {
    return Error::invalid_argument(fmt::format("неизвестный сервис: {}", name));
}

}  // namespace

ObserverServiceImpl::ObserverServiceImpl(std::shared_ptr<state::Observer> observer,
                                         std::chrono::steady_clock::duration wait_limit)
    : observer_(std::move(observer)), wait_limit_(wait_limit) {}

asio::awaitable<Result<qel::observer::ReadyResponse>> ObserverServiceImpl::wait_for_service(
    qel::observer::ServiceRequest request, CallStops call) {
    const auto id = service_id_from_name(request.service_name());
    if (!id) co_return unknown_for_wait(request.service_name());

    // Hold the registry for the whole call: the wait itself keeps only the
    // service's watch, and mark_starting below needs the registry again.
    std::shared_ptr<state::Observer> observer = observer_;
    const WaitOutcome outcome = co_await observer->wait_startable(*id, wait_limit_, call);
    switch (outcome) {
        case WaitOutcome::Startable:
            break;
        case WaitOutcome::TimedOut:
            co_return Error::deadline_exceeded("превышено время ожидания для запуска");
        case WaitOutcome::Closed:
            co_return Error::internal("канал закрыт");
        case WaitOutcome::Cancelled:
            co_return abandoned_error();
    }
    // A caller that gave up after the wait passed must not move its service
    // on: nobody would learn that it may start.
    if (abandoned(call)) co_return abandoned_error();

    // The state may have moved on since the wait passed (another waiter took
    // it to Starting, or it failed); the answer is ready all the same.
    observer->mark_starting(*id);
    qel::observer::ReadyResponse reply;
    reply.set_ready(true);
    co_return reply;
}

asio::awaitable<Result<Empty>> ObserverServiceImpl::notify_ready(qel::observer::NotifyRequest request) {
    const auto id = service_id_from_name(request.service_name());
    if (!id) co_return unknown_for_notify(request.service_name());
    QEL_CO_TRY(marked, observer_->mark_running(*id));
    co_return Empty();
}

asio::awaitable<Result<Empty>> ObserverServiceImpl::notify_failed(qel::observer::FailedRequest request) {
    const auto id = service_id_from_name(request.service_name());
    if (!id) co_return unknown_for_notify(request.service_name());
    observer_->mark_failed(*id);
    co_return Empty();
}

asio::awaitable<Result<Empty>> ObserverServiceImpl::notify_drone_selected(qel::observer::SelectRequest request) {
    observer_->mark_drone_selected();
    co_return Empty();
}

}  // namespace qel_api_observer
