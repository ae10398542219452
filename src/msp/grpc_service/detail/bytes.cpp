#include "msp/grpc_service/detail/bytes.hpp"

namespace qel_api_msp::grpc_service::detail {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at b[i], or 0 with `bad` set to the
// length of the maximal subpart to replace (at least 1).
std::size_t valid_sequence(ByteView b, std::size_t i, std::size_t& bad) {
    const std::uint8_t c = b[i];
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
        need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        const bool in_range = i + k < b.size() &&
                              (k == 1 ? (b[i + k] >= lo && b[i + k] <= hi) : (b[i + k] >= 0x80 && b[i + k] <= 0xBF));
        if (!in_range) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(ByteView b) {
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        std::size_t bad = 0;
        const std::size_t n = valid_sequence(b, i, bad);
        if (n) {
            out.append(reinterpret_cast<const char*>(b.data() + i), n);
            i += n;
        } else {
            out += kReplacement;
            i += bad;
        }
    }
    return out;
}

}  // namespace qel_api_msp::grpc_service::detail
