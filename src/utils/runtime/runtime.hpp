#pragma once
// One service's asynchronous runtime: an io_context run by a pool of worker
// threads, and the StopRegistry through which the service's resources are
// told to stop. Owned by the thread that runs the service (the Python entry
// or a test); the destructor stops everything the service started, joins the
// workers and then destroys the io_context, which destroys every suspended
// coroutine frame with its locals.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"

namespace qel_api_utils::runtime {

// A service's main task: started once on the runtime, ends with success or
// an error whose text is the service's outcome. It receives the run's
// StopRegistry; after a stop it may be destroyed at any suspension point.
using MainTask = boost::asio::awaitable<Result<void>>;

class Runtime {
public:
    // Builds the io_context and starts `threads` workers (0: one per core).
    // Fails with the operating system's text when a thread cannot start.
    static Result<std::unique_ptr<Runtime>> create(unsigned threads = 0);

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return *io_; }
    boost::asio::io_context::executor_type executor() { return io_->get_executor(); }
    const std::shared_ptr<StopRegistry>& stops() const { return stops_; }

    // Starts a main task. The future is fulfilled from a worker thread when
    // the task ends; an exception escaping the task becomes an Internal error.
    // If the runtime is shut down first, the future is never fulfilled (the
    // caller waits on it only while the runtime runs).
    std::future<Result<void>> spawn(MainTask task);

    // Starts a main task and calls `done` on a worker thread when it ends,
    // with the exception that escaped it (or null) and its result (success
    // when an exception escaped). Never called if the runtime shuts down
    // first; `done` must not throw.
    void spawn(MainTask task, std::function<void(std::exception_ptr, Result<void>)> done);

    // Runs the stop actions while the workers still run, then stops the
    // io_context and joins the workers. Idempotent; the destructor calls it.
    void shutdown();

private:
    Runtime();

    std::shared_ptr<StopRegistry> stops_;
    std::unique_ptr<boost::asio::io_context> io_;
    std::vector<std::thread> workers_;
    bool shut_down_ = false;
};

}  // namespace qel_api_utils::runtime
