#pragma once
// The link's stop descriptor: an eventfd that becomes readable, and stays
// readable, once the link is told to stop. Every blocking wait of the
// flight-controller link polls it beside the line, so a stop ends the wait
// in progress at once (a read, a drain, a connect, a reconnect pause).
//
// Owned by the daemon's shared state; signal() may be called from any thread
// and any number of times. The descriptor must outlive every wait on it.

#include "utils/io_error.hpp"
#include "utils/unique_fd.hpp"

namespace qel_api_msp::detail {

class StopSignal {
public:
    // Throws std::system_error when no eventfd can be had (descriptors
    // exhausted): the link cannot run without it.
    StopSignal();

    void signal() const;
    int fd() const { return fd_.get(); }

private:
    qel_api_utils::UniqueFd fd_;
};

// What a wait ended by the stop descriptor returns: the link is stopping,
// and no caller waits for this error's text.
qel_api_utils::IoError stopped_io_error();
bool is_stopped(const qel_api_utils::IoError& error);

}  // namespace qel_api_msp::detail
