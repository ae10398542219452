// qel_fake_fc: the fake flight controller as a program, for the Python tests
// and the README demo.
//
//   qel_fake_fc [--port N] [--pty] [--unpaced]
//
// Serves MSP on 127.0.0.1:N (N = 0 or absent: any free port) and prints the
// chosen port as the first line of stdout; with --pty it also serves a
// pseudo-terminal (paced at 115200 baud unless --unpaced) and prints its path
// as the second line. Runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_fc.hpp"
#include "stop_signals.hpp"

int main(int argc, char** argv) {
    unsigned long port = 0;
    bool pty = false;
    bool paced = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--pty") {
            pty = true;
        } else if (arg == "--unpaced") {
            paced = false;
        } else {
            std::fprintf(stderr, "usage: qel_fake_fc [--port N] [--pty] [--unpaced]\n");
            return 2;
        }
    }
    if (port > 65535) {
        std::fprintf(stderr, "port out of range\n");
        return 2;
    }

    const sigset_t signals = qel_test_support::block_stop_signals();

    try {
        qel_test_support::FakeFc fc;
        std::printf("%u\n", fc.listen_tcp(static_cast<std::uint16_t>(port)));
        if (pty) std::printf("%s\n", fc.open_pty(paced).c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&signals, &sig);
        fc.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qel_fake_fc: %s\n", e.what());
        return 1;
    }
    return 0;
}
