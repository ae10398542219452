#include "core/qel_runtime.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "core/ctrl_c.hpp"
#include "utils/io_error.hpp"
#include "utils/log/log.hpp"
#include "utils/unique_fd.hpp"

namespace qel_api_core {

namespace {

using qel_api_utils::Error;
using qel_api_utils::Result;

// Where the main task's end lands; shared with the completion, which runs on
// a worker thread and may outlive nothing but this object.
struct MainTaskEnd {
    qel_api_utils::UniqueFd fd;
    std::mutex mutex;
    std::exception_ptr exception;
    std::optional<Result<void>> result;
};

// Both branches may be ready in the same wake-up; neither has priority.
bool main_task_first() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return (generator() & 1u) == 0;
}

enum class Winner { MainTask, CtrlC };

Winner wait_for_first(int main_fd, int ctrl_c_fd) {
    std::array<pollfd, 2> fds{{{main_fd, POLLIN, 0}, {ctrl_c_fd, POLLIN, 0}}};
    while (true) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR: the interrupt itself, most likely
        const bool main_ready = fds[0].revents != 0;
        const bool ctrl_c_ready = fds[1].revents != 0;
        if (main_ready && ctrl_c_ready) return main_task_first() ? Winner::MainTask : Winner::CtrlC;
        if (main_ready) return Winner::MainTask;
        if (ctrl_c_ready) return Winner::CtrlC;
    }
}

std::string failure_text(std::string_view display_name, std::string_view error_text) {
    return fmt::format("{} ошибка {}", display_name, error_text);
}

}  // namespace

Result<void> qel_runtime(std::string_view display_name, std::unique_ptr<qel_api_utils::runtime::Runtime> runtime,
                         qel_api_utils::runtime::MainTask task, Result<CtrlCListener> listener) {
    if (!listener.ok()) {
        runtime.reset();
        auto text = failure_text(display_name, listener.error().text);
        QEL_ERROR(kLogTarget, "{}", text);
        return Error::internal(std::move(text));
    }

    auto end = std::make_shared<MainTaskEnd>();
    end->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!end->fd) {
        const int code = errno;
        runtime.reset();
        auto text = failure_text(display_name, qel_api_utils::os_error_text(code));
        QEL_ERROR(kLogTarget, "{}", text);
        return Error::internal(std::move(text));
    }

    runtime->spawn(std::move(task), [end](std::exception_ptr exception, Result<void> result) {
        {
            std::lock_guard lock(end->mutex);
            end->exception = std::move(exception);
            end->result = std::move(result);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(end->fd.get(), &one, sizeof one);
    });

    const Winner winner = wait_for_first(end->fd.get(), listener->fd());

    // Drops the main task wherever it stands, with everything it owns; its
    // own lines, including those written while it is torn down, come first.
    runtime.reset();

    if (winner == Winner::CtrlC) {
        QEL_INFO(kLogTarget, "Ctrl+C, остановка процесса...");
        return qel_api_utils::ok_result();
    }

    std::unique_lock lock(end->mutex);
    if (end->exception) std::rethrow_exception(end->exception);
    auto result = std::move(*end->result);
    lock.unlock();
    if (result.ok()) {
        QEL_INFO(kLogTarget, "{} сервис остановлен", display_name);
        return qel_api_utils::ok_result();
    }
    auto text = failure_text(display_name, result.error().text);
    QEL_ERROR(kLogTarget, "{}", text);
    return Error{result.error().code, std::move(text)};
}

}  // namespace qel_api_core
