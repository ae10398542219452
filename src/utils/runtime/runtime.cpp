/*
 * Builds an io_context served by a pool of worker threads and ties its life to a StopRegistry.
 * create() starts the workers, spawn() runs main tasks on the io_context and reports their ends
 * through a callback or a future, and shutdown() runs the stop actions, stops the io_context and
 * joins the workers. The destructor calls shutdown() before it destroys the io_context.
 */
#include "utils/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <exception>
#include <system_error>

#include "utils/exception_text.hpp"
#include "utils/io_error.hpp"
#include "utils/log/log.hpp"

namespace qel_api_utils::runtime {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "qel_api_utils::runtime";

}  // namespace

Runtime::Runtime() : stops_(StopRegistry::create()), io_(std::make_unique<asio::io_context>()) {}

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned threads) {
    // hardware_concurrency() may return 0, so at least one worker starts; on an 8-core machine 0
    // gives 8 workers.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<Runtime> rt(new Runtime());
    try {
        for (unsigned i = 0; i < threads; ++i) {
            rt->workers_.emplace_back([io = rt->io_.get()] {
                // The work guard keeps run() from returning while the queue is briefly empty; only
                // io->stop() ends it.
                auto guard = asio::make_work_guard(*io);
                for (;;) {
                    try {
                        // After a throwing handler the loop calls run() again, so a worker leaves
                        // only when run() returns normally.
                        io->run();
                        return;
                    } catch (...) {
                        // A handler threw: the failure was meant for a completion
                        // that no longer exists. Report it and keep serving the others.
                        QEL_ERROR(kTarget, "handler failed: {}", exception_text(std::current_exception()));
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        // Returning here destroys rt, whose destructor joins the workers that did start.
        return Error::internal(os_error_text(e.code().value()));
    }
    return rt;
}

Runtime::~Runtime() {
    shutdown();
    // Destroying the io_context destroys the frames of suspended coroutines;
    // the stop registry outlives it so their Registrations can unregister.
    io_.reset();
}

std::future<Result<void>> Runtime::spawn(MainTask task) {
    // std::function needs a copyable callable and std::promise is move-only, so the lambda shares
    // the promise through a shared_ptr.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto future = promise->get_future();
    spawn(std::move(task), [promise](std::exception_ptr error, Result<void> result) {
        if (error) {
            promise->set_value(Error::internal(exception_text(error)));
            return;
        }
        promise->set_value(std::move(result));
    });
    return future;
}

void Runtime::spawn(MainTask task, std::function<void(std::exception_ptr, Result<void>)> done) {
    asio::co_spawn(*io_, std::move(task),
                   [done = std::move(done)](std::exception_ptr error, Result<void> result) {
                       done(std::move(error), std::move(result));
                   });
}

void Runtime::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // Stop actions run before io_->stop(), so work they post can still be served.
    stops_->stop();
    io_->stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

}  // namespace qel_api_utils::runtime
