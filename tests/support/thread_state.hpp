#pragma once
// Which threads this process has, and whether one of them sleeps: how a
// test tells that a thread it cannot reach (the link's worker, say) waits
// in the kernel, for a line that takes nothing. The kernel offers no event
// for another thread falling asleep, so its state is looked at every
// millisecond. Free of the test framework, so the benchmarks use it too.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace qel_test_support {

inline std::set<pid_t> thread_ids() {
    std::set<pid_t> out;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') out.insert(static_cast<pid_t>(std::stol(entry->d_name)));
        }
        ::closedir(dir);
    }
    return out;
}

// The one thread in `after` that is not in `before`; 0 when not exactly one.
inline pid_t new_thread(const std::set<pid_t>& before, const std::set<pid_t>& after) {
    pid_t found = 0;
    for (pid_t tid : after) {
        if (before.count(tid) != 0) continue;
        if (found != 0) return 0;
        found = tid;
    }
    return found;
}

// Waits until thread `tid` of this process sleeps (state S: blocked in a
// wait of the kernel). false on time-out or when there is no such thread.
inline bool wait_until_asleep(pid_t tid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (;;) {
        std::ifstream stat(path);
        std::string text;
        if (!std::getline(stat, text)) return false;
        // "tid (name) S ...": the state follows the name's closing parenthesis.
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace qel_test_support
