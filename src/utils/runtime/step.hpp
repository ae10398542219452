#pragma once
// One step of a main task: await an operation, and when the run was stopped
// meanwhile, end with stopped_error() whatever the operation yielded (a call
// cancelled by the stop fails, and that failure is not the task's outcome).
// Any other failure is passed through `convert` (unchanged by default).
//
//   QEL_CO_TRY(allowed, co_await step(stops, observer->wait_for_service("config"), status_error));

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_utils::runtime {

struct KeepError {
    Error operator()(Error error) const { return error; }
};

template <class T, class Convert = KeepError>
boost::asio::awaitable<Result<T>> step(std::shared_ptr<StopRegistry> stops, boost::asio::awaitable<Result<T>> op,
                                       Convert convert = {}) {
    Result<T> outcome = co_await std::move(op);
    if (stops->stopped()) co_return stopped_error();
    if (!outcome.ok()) co_return convert(std::move(outcome).error());
    co_return std::move(outcome);
}

}  // namespace qel_api_utils::runtime
