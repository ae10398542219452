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

#include "utils/result.hpp"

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
    int fd() const { return fd_; }

private:
    CtrlCListener(int fd, int slot) : fd_(fd), slot_(slot) {}

    int fd_ = -1;
    int slot_ = -1;
};

}  // namespace qel_api_core
