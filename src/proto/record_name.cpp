#include "proto/record_name.hpp"

#include <cctype>

#include <google/protobuf/descriptor.h>

namespace qel_api_proto {

using google::protobuf::Descriptor;

std::string record_name(const Descriptor& descriptor) {
    // Word boundaries: after a lower-case letter (or a digit following one)
    // when a capital comes next, and before the last capital of a run when a
    // lower-case letter follows it. Each word keeps its first letter upper case
    // and lowers the rest.
    const std::string& name = descriptor.name();
    std::string out;
    out.reserve(name.size());
    enum class Mode { Boundary, Lower, Upper } mode = Mode::Boundary;
    std::size_t word_start = 0;
    auto push_word = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const char c = name[i];
            if (c == '_') continue;
            const bool first = out.empty() || i == from;
            out.push_back(first ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    };
    auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_') {
            push_word(word_start, i);
            word_start = i + 1;
            mode = Mode::Boundary;
            continue;
        }
        if (i + 1 == name.size()) {
            push_word(word_start, name.size());
            break;
        }
        const char next = name[i + 1];
        const Mode next_mode = is_lower(c) ? Mode::Lower : is_upper(c) ? Mode::Upper : mode;
        if (next == '_' || (next_mode == Mode::Lower && is_upper(next))) {
            push_word(word_start, i + 1);
            word_start = i + 1;
            mode = Mode::Boundary;
        } else if (mode == Mode::Upper && is_upper(c) && is_lower(next)) {
            push_word(word_start, i);
            word_start = i;
            mode = Mode::Boundary;
        } else {
            mode = next_mode;
        }
    }
    return out;
}

}  // namespace qel_api_proto
