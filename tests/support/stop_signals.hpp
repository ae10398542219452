#pragma once
// The stand-in programs end on SIGINT or SIGTERM, taken with sigwait.

#include <pthread.h>

#include <csignal>

namespace qel_test_support {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// afterwards, so that only sigwait on the returned set sees them. Call
// before any thread starts.
inline sigset_t block_stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

}  // namespace qel_test_support
