/*
 * Reads and writes UTF-8: utf8_sequence judges one sequence against the strict rules,
 * is_valid_utf8 walks a text with it, next_code_point decodes one sequence of already valid text,
 * and append_utf8 encodes a code point.
 */
#include "utils/utf8.hpp"

namespace qel_api_utils {

Utf8Sequence utf8_sequence(std::string_view text, std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = p[pos];
    if (c < 0x80) return {1, true};
    std::size_t len = 0;
    // Only some leads narrow the second byte. E0 9F BF would spell U+07FF, which fits in two
    // bytes, so E0 needs A0 or more. ED A0 80 spells the surrogate U+D800, so ED allows at most
    // 9F.
    unsigned char lo = 0x80;  // allowed range of the second byte
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k < len; ++k) {
        const bool in_range = pos + k < text.size() && p[pos + k] >= (k == 1 ? lo : 0x80) &&
                              p[pos + k] <= (k == 1 ? hi : 0xBF);
        // For E2 82 41 this returns {2, false}: E2 82 is one replaced subpart and 41 is read next.
        // A text that ends mid-sequence fails the same way.
        if (!in_range) return {k, false};
    }
    return {len, true};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto seq = utf8_sequence(text, pos);
        if (!seq.valid) return false;
        pos += seq.length;
    }
    return true;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = p[pos];
    if (c < 0x80) {
        ++pos;
        return c;
    }
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // For C3 A9 the mask 0x1F keeps 0x03, and (0x03 << 6) | 0x29 is U+00E9.
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len && pos + k < text.size(); ++k) {
        cp = (cp << 6) | (p[pos + k] & 0x3F);
    }
    pos += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace qel_api_utils
