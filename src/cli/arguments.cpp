/*
 * Turns the process's own command line into the utility's words: the kernel's NUL-separated record
 * of the arguments is split into strings, then the leading words that name existing file-system
 * entries are dropped and the program name put back in front.
 */
#include "cli/arguments.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace qel_api_cli {

std::vector<std::string> process_arguments() {
    // NUL-terminated arguments, in order.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        args.emplace_back(bytes, start, end - start);
        // The terminating NUL moves start to the very end, so no empty word follows the last
        // argument; an empty argument between two NULs stays as an empty string.
        start = end + 1;
    }
    return args;
}

std::vector<std::string> skip_leading_path_args(std::vector<std::string> args) {
    std::size_t kept = 0;
    struct stat info {};
    while (kept < args.size() && ::stat(args[kept].c_str(), &info) == 0) ++kept;
    std::vector<std::string> words{"qel-api"};
    words.insert(words.end(), std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(kept)),
                 std::make_move_iterator(args.end()));
    return words;
}

}  // namespace qel_api_cli
