// qel_fake_fc: the fake flight controller as a program, for the Python tests
// and the README demo.
//
//   qel_fake_fc [--port N] [--receive-buffer BYTES] [--pty] [--unpaced] [--baud RATE]
//               [--frames] [--answer-sets] [--cycle MS] [--firmware]
//
// Serves MSP on 127.0.0.1:N (N = 0 or absent: any free port) and prints the
// chosen port as the first line of stdout; --receive-buffer gives its TCP
// connections a receive buffer that small (FakeFc::receive_buffer). With
// --pty it also serves a pseudo-terminal (paced at RATE baud, default
// 115200, unless --unpaced) and prints its path as the second line. With
// --frames, every frame received is then printed as one line, in arrival
// order, so that a test in another process can see what reached the flight
// controller:
//
//   frame VERSION FLAG CODE PAYLOAD    e.g. "frame 2 0 214 e8034c04"
//
// (code in decimal, payload in lowercase hex, "-" when empty), and after the
// frames of a TCP connection it read to its end, how that ended: "end
// closed" (the peer closed it in order) or "end reset". With --answer-sets
// it answers every SET as a flight controller's firmware does ('>' for a
// command it has, '!' otherwise); with --cycle it carries out one command
// each MS milliseconds, as a firmware's task cycle
// (FakeFc::command_cycle). With --firmware it reads its line as a real
// controller's firmware does (FakeFc::parse_as_firmware), and with --frames
// it prints the bytes it read outside a frame as its last line when it
// ends: "outside HEX" ("outside -" for none). SIGUSR1 stalls it: it
// takes no more bytes off its line, as a controller whose firmware hung,
// and prints "stalled"; once bytes wait on the stalled line it prints
// "input waiting". SIGUSR2 then prints "held N", the bytes waiting unread on
// its line (what its side of the line holds), lets it take bytes again and
// prints "resumed". Runs until SIGINT or SIGTERM.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fake_fc.hpp"
#include "stop_signals.hpp"

namespace {

// One line of stdout at a time, whichever thread prints it.
std::mutex stdout_mutex;

void print_line(const char* text) {
    std::lock_guard lock(stdout_mutex);
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void print_frame(const qel_test_support::ReceivedFrame& f) {
    std::lock_guard lock(stdout_mutex);
    std::printf("frame %d %u %u ", f.version, f.flag, f.code);
    for (const std::uint8_t byte : f.payload) std::printf("%02x", byte);
    std::printf("%s\n", f.payload.empty() ? "-" : "");
}

// Prints the frames and the ends of connections as they come until `done`;
// wakes at least every 100 ms to see them.
void print_frames(const qel_test_support::FakeFc& fc, const std::atomic<bool>& done) {
    std::size_t printed = 0;
    std::size_t ends_printed = 0;
    while (!done.load()) {
        (void)fc.wait_for_frames(printed + 1, std::chrono::milliseconds(100));
        // The ends first: the frames read before an end are all recorded by
        // then, so each end is printed after its connection's frames.
        const auto ends = fc.line_ends();
        const auto frames = fc.frames();
        for (; printed < frames.size(); ++printed) print_frame(frames[printed]);
        for (; ends_printed < ends.size(); ++ends_printed) {
            print_line(ends[ends_printed] == qel_test_support::LineEnd::Closed ? "end closed" : "end reset");
        }
        std::lock_guard lock(stdout_mutex);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0;
    long receive_buffer = 0;
    unsigned long baud = 115200;
    bool pty = false;
    bool paced = true;
    bool frames = false;
    bool answer_sets = false;
    long cycle_ms = 0;
    bool firmware = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--receive-buffer" && i + 1 < argc) {
            receive_buffer = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--baud" && i + 1 < argc) {
            baud = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--pty") {
            pty = true;
        } else if (arg == "--unpaced") {
            paced = false;
        } else if (arg == "--frames") {
            frames = true;
        } else if (arg == "--answer-sets") {
            answer_sets = true;
        } else if (arg == "--cycle" && i + 1 < argc) {
            cycle_ms = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--firmware") {
            firmware = true;
        } else {
            std::fprintf(stderr,
                         "usage: qel_fake_fc [--port N] [--receive-buffer BYTES] [--pty] [--unpaced] [--baud RATE] "
                         "[--frames] [--answer-sets] [--cycle MS] [--firmware]\n");
            return 2;
        }
    }
    if (port > 65535) {
        std::fprintf(stderr, "port out of range\n");
        return 2;
    }
    if (receive_buffer < 0 || receive_buffer > (1L << 30) || baud == 0 || baud > 4'000'000 || cycle_ms < 0 ||
        cycle_ms > 60'000) {
        std::fprintf(stderr, "receive buffer, baud rate or cycle out of range\n");
        return 2;
    }

    sigset_t signals = qel_test_support::block_stop_signals();
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        qel_test_support::FakeFc fc;
        fc.answer_sets(answer_sets);
        fc.command_cycle(std::chrono::milliseconds(cycle_ms));
        fc.parse_as_firmware(firmware);
        fc.receive_buffer(static_cast<int>(receive_buffer));
        std::printf("%u\n", fc.listen_tcp(static_cast<std::uint16_t>(port)));
        if (pty) std::printf("%s\n", fc.open_pty(paced, static_cast<std::uint32_t>(baud)).c_str());
        std::fflush(stdout);
        std::atomic<bool> done{false};
        std::thread printer;
        if (frames) printer = std::thread(print_frames, std::cref(fc), std::cref(done));
        std::thread stall_watch;
        int sig = 0;
        bool stalled = false;
        while (sigwait(&signals, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2)) {
            if (sig == SIGUSR2) {
                if (!stalled) continue;
                print_line(("held " + std::to_string(fc.held())).c_str());
                fc.resume();
                stalled = false;
                print_line("resumed");
                continue;
            }
            if (stalled) continue;
            stalled = true;
            if (stall_watch.joinable()) stall_watch.join();
            fc.stall();
            print_line("stalled");
            stall_watch = std::thread([&fc] {
                if (fc.wait_for_stalled_input(std::chrono::seconds(60))) print_line("input waiting");
            });
        }
        done.store(true);
        if (printer.joinable()) printer.join();
        fc.stop();
        if (stall_watch.joinable()) stall_watch.join();
        if (frames && firmware) {
            const auto outside = fc.outside_frames();
            std::lock_guard lock(stdout_mutex);
            std::printf("outside ");
            for (const std::uint8_t byte : outside) std::printf("%02x", byte);
            std::printf("%s\n", outside.empty() ? "-" : "");
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qel_fake_fc: %s\n", e.what());
        return 1;
    }
    return 0;
}
