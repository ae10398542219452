#include "core/ctrl_c.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "utils/io_error.hpp"

namespace qel_api_core {

namespace {

constexpr int kMaxListeners = 32;

// Everything the handler touches is a lock-free atomic or a plain value
// written before the handler can see it. A slot holds fd + 1; 0 is free.
std::array<std::atomic<int>, kMaxListeners> g_slots{};
std::atomic<int> g_in_handler{0};

// The handler the process had before ours. Two copies so that re-installing
// never rewrites the one a running handler may be reading.
std::array<struct sigaction, 2> g_previous{};
std::atomic<int> g_previous_index{-1};

std::mutex g_install_mutex;

void on_sigint(int signo, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    g_in_handler.fetch_add(1);
    for (auto& slot : g_slots) {
        const int fd = slot.load() - 1;
        if (fd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        }
    }
    g_in_handler.fetch_sub(1);
    const int index = g_previous_index.load();
    if (index >= 0) {
        const struct sigaction& previous = g_previous[static_cast<std::size_t>(index)];
        if (previous.sa_flags & SA_SIGINFO) {
            if (previous.sa_sigaction) previous.sa_sigaction(signo, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signo);
        }
    }
    errno = saved_errno;
}

qel_api_utils::Error os_error(int code) {
    return qel_api_utils::Error::internal(qel_api_utils::os_error_text(code));
}

// Puts our handler in front, unless it already is.
qel_api_utils::Result<void> ensure_handler() {
    std::lock_guard lock(g_install_mutex);
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0) return os_error(errno);
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigint) return qel_api_utils::ok_result();

    const int next = g_previous_index.load() == 0 ? 1 : 0;
    g_previous[static_cast<std::size_t>(next)] = current;
    g_previous_index.store(next);

    // Keep the host's flags and mask: the interpreter relies on interrupted
    // system calls failing with EINTR (no SA_RESTART) to raise
    // KeyboardInterrupt promptly, also after our run has ended.
    struct sigaction ours = current;
    ours.sa_sigaction = on_sigint;
    ours.sa_flags = (current.sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
    if (::sigaction(SIGINT, &ours, nullptr) != 0) return os_error(errno);
    return qel_api_utils::ok_result();
}

}  // namespace

qel_api_utils::Result<CtrlCListener> CtrlCListener::listen() {
    QEL_TRY(installed, ensure_handler());
    qel_api_utils::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return os_error(errno);
    for (int i = 0; i < kMaxListeners; ++i) {
        int expected = 0;
        if (g_slots[static_cast<std::size_t>(i)].compare_exchange_strong(expected, fd.get() + 1)) {
            return CtrlCListener(std::move(fd), i);
        }
    }
    return qel_api_utils::Error::internal("too many Ctrl+C listeners");
}

CtrlCListener::CtrlCListener(CtrlCListener&& other) noexcept
    : fd_(std::move(other.fd_)), slot_(std::exchange(other.slot_, -1)) {}

CtrlCListener::~CtrlCListener() {
    if (slot_ < 0) return;
    g_slots[static_cast<std::size_t>(slot_)].store(0);
    // A handler that loaded our fd before the store may still write to it;
    // fd_ closes after this body, once no handler is running.
    while (g_in_handler.load() != 0) std::this_thread::yield();
}

}  // namespace qel_api_core
