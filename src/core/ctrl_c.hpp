#pragma once
// Ctrl+C for a service run. A process-wide SIGINT handler is installed in
// front of whatever handler the process had (the interpreter's); it wakes
// every listening run through its eventfd and then calls that earlier handler,
// so the host still sees every interrupt. The handler stays for the life of
// the process; if someone replaces it later, the next listener puts it back
// in front again.
//
// A listener is owned by the thread that runs qel_runtime; it sees only the
// interrupts that arrive while it exists.

#include <utility>

#include "utils/result.hpp"
#include "utils/unique_fd.hpp"

namespace qel_api_core {

class CtrlCListener {
public:
    // Installs the handler if needed and registers a fresh eventfd. Fails
    // with the operating system's text when either cannot be done.
    static qel_api_utils::Result<CtrlCListener> listen();

    CtrlCListener(CtrlCListener&& other) noexcept;
    CtrlCListener& operator=(CtrlCListener&&) = delete;
    CtrlCListener(const CtrlCListener&) = delete;
    ~CtrlCListener();

    // Readable once an interrupt has arrived.
    int fd() const { return fd_.get(); }

private:
    CtrlCListener(qel_api_utils::UniqueFd fd, int slot) : fd_(std::move(fd)), slot_(slot) {}

    // Closed after the destructor's body has freed the slot and waited out
    // any running handler, never before.
    qel_api_utils::UniqueFd fd_;
    int slot_ = -1;
};

}  // namespace qel_api_core
