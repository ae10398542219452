/*
 * Lexes one JSON body by advancing an index over its bytes; each step that fails records a single
 * fault, with line and column derived from the failing offset, and returns false. Strings decode
 * escapes, including surrogate pairs, and are validated as UTF-8 when kept. Numbers are scanned
 * once, accumulating an integer significand with overflow detection and handing fractions,
 * exponents and overflowed integers to strtod. Skipped values walk nested arrays and objects with
 * an explicit bracket stack, while next_item and end_array handle the separators for the reader
 * that builds records. peek_invalid_type consumes a mismatched scalar in order to describe it in a
 * data fault.
 */
#include "proto/detail/json_lexer.hpp"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "proto/json.hpp"
#include "proto/status_text.hpp"
#include "utils/ascii.hpp"
#include "utils/utf8.hpp"

namespace qel_api_proto::detail {

using json::JsonReadError;
using qel_api_utils::ascii_is_digit;

namespace {

// Value of one hexadecimal digit in either case, or -1 so hex_escape can refuse the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string JsonNumber::describe() const {
    switch (kind) {
        case Kind::Unsigned: return fmt::format("integer `{}`", u);
        case Kind::Signed: return fmt::format("integer `{}`", i);
        case Kind::Float: break;
    }
    std::string number;
    // Floating point goes through the JSON number writer, so a fault quotes it as a reply would
    // show it, apart from the exponent sign removed below.
    json::append_number(number, f);
    // A fault quotes the number as a reader of JSON text shows it: no '+'
    // in the exponent ("1e39"), unlike the replies the gateway writes.
    if (const auto plus = number.find("e+"); plus != std::string::npos) number.erase(plus + 1, 1);
    return "floating point `" + number + '`';
}

// ---- faults ----

void JsonLexer::fail(JsonReadError::Kind kind, std::string message, std::size_t pos) {
    // A step fails once and its caller returns at once.
    assert(!fault_);
    JsonReadError e;
    e.kind = kind;
    e.message = std::move(message);
    e.line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos; ++i) {
        if (body_[i] == '\n') {
            ++e.line;
            line_start = i + 1;
        }
    }
    e.column = pos - line_start;
    fault_ = std::move(e);
}

bool JsonLexer::syntax_at_peek(std::string message) {
    // Counts the peeked byte as read, but never goes past the end, so an EOF fault sits at the
    // body's length.
    fail(JsonReadError::Kind::Syntax, std::move(message), std::min(idx_ + 1, body_.size()));
    return false;
}

bool JsonLexer::syntax_here(std::string message) {
    fail(JsonReadError::Kind::Syntax, std::move(message), idx_);
    return false;
}

bool JsonLexer::data_here(std::string message) {
    fail(JsonReadError::Kind::Data, std::move(message), idx_);
    return false;
}

bool JsonLexer::invalid_type(const std::string& found, std::string_view expected) {
    return data_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonReadError JsonLexer::take_fault() {
    assert(fault_);
    // Valid only after a step returned false; the fault is moved out to the caller.
    return std::move(*fault_);
}

// ---- tokens ----

void JsonLexer::skip_ws() {
    while (idx_ < body_.size()) {
        const char c = body_[idx_];
        // Only the four JSON whitespace bytes are skipped; any other byte, control bytes included,
        // stops the scan.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++idx_;
    }
}

bool JsonLexer::value_ahead() {
    skip_ws();
    if (at_end()) return syntax_at_peek("EOF while parsing a value");
    return true;
}

bool JsonLexer::ident(std::string_view rest) {
    for (const char expected : rest) {
        if (at_end()) return syntax_here("EOF while parsing a value");
        // The mismatching byte is consumed before the fault, so the column points just after it.
        if (body_[idx_++] != expected) return syntax_here("expected ident");
    }
    return true;
}

bool JsonLexer::hex_escape(std::uint32_t& n) {
    // With fewer than four bytes left the index jumps to the end, so the fault is placed at the
    // end of the body.
    if (idx_ + 4 > body_.size()) {
        idx_ = body_.size();
        return syntax_here("EOF while parsing a string");
    }
    n = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = hex_value(body_[idx_++]);
        if (v < 0) return syntax_here("invalid escape");
        // Each digit shifts in four bits: "00e9" gives 0xE9.
        n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
}

bool JsonLexer::unicode_escape(std::string& out, bool keep) {
    std::uint32_t n = 0;
    if (!hex_escape(n)) return false;
    // A skipped string checks only the four hex digits; the code point and any pairing are not
    // examined.
    if (!keep) return true;
    // A trailing surrogate (DC00–DFFF) may not stand first.
    if (n >= 0xDC00 && n <= 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        qel_api_utils::append_utf8(out, n);
        return true;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    if (at_end()) return syntax_here("EOF while parsing a string");
    if (body_[idx_++] != '\\') return syntax_here("unexpected end of hex escape");
    if (at_end()) return syntax_here("EOF while parsing a string");
    if (body_[idx_++] != 'u') return syntax_here("unexpected end of hex escape");
    std::uint32_t n2 = 0;
    if (!hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
    qel_api_utils::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

bool JsonLexer::string_body(std::string& out, bool keep) {
    for (;;) {
        if (at_end()) return syntax_here("EOF while parsing a string");
        const char c = body_[idx_];
        if (c == '"') {
            ++idx_;
            break;
        }
        if (c == '\\') {
            ++idx_;
            if (at_end()) return syntax_here("EOF while parsing a string");
            const char e = body_[idx_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u':
                    if (!unicode_escape(out, keep)) return false;
                    break;
                default: return syntax_here("invalid escape");
            }
            continue;
        }
        // Raw bytes below 0x20 must be escaped in JSON; the byte is counted first so the column
        // points after it.
        if (static_cast<unsigned char>(c) < 0x20) {
            ++idx_;
            return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        // Other bytes, multi-byte UTF-8 sequences included, are copied one at a time and validated
        // together below.
        if (keep) out.push_back(c);
        ++idx_;
    }
    // Validation runs once over the decoded text, so a bad raw byte is reported at the closing
    // quote, not where it occurs.
    if (keep && !qel_api_utils::is_valid_utf8(out)) return syntax_here("invalid unicode code point");
    return true;
}

bool JsonLexer::peek_digit() const { return !at_end() && ascii_is_digit(peek()); }

bool JsonLexer::number_ahead() const { return !at_end() && (peek() == '-' || ascii_is_digit(peek())); }

bool JsonLexer::number(JsonNumber& out) { return signed_number(out, true); }

bool JsonLexer::signed_number(JsonNumber& out, bool keep) {
    assert(number_ahead());
    // start includes the minus sign, so strtod below sees the whole number text.
    const std::size_t start = idx_;
    const bool positive = peek() != '-';
    if (!positive) ++idx_;
    return number_after_sign(positive, start, out, keep);
}

// A number whose sign (if any) is consumed; `start` is where it began.
// Skipping (keep == false) reports an early end as "invalid number".
bool JsonLexer::number_after_sign(bool positive, std::size_t start, JsonNumber& out, bool keep) {
    // Nothing after '-' is an EOF fault when the number is kept and an invalid number when it is
    // skipped.
    if (at_end()) return keep ? syntax_here("EOF while parsing a value") : syntax_here("invalid number");
    const char first = body_[idx_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
        // A leading zero may not be followed by another digit: "01" fails pointing at the '1'.
        if (peek_digit()) return syntax_at_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (peek_digit()) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            // Checked before multiplying so the significand never wraps; after overflow the
            // remaining digits are only consumed. Example: 18446744073709551616 overflows at its
            // last digit, since 1844674407370955161 exceeds (2^64 - 1 - 6) / 10.
            if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
            }
            if (!overflow) significand = significand * 10 + digit;
            ++idx_;
        }
    } else {
        return syntax_here("invalid number");
    }
    // An overflowed integer is routed like a fraction, so strtod reads its full text as a double.
    bool fractional = overflow;
    if (!at_end() && peek() == '.') {
        fractional = true;
        ++idx_;
        if (!peek_digit()) {
            // "1." at the end of the body is an EOF fault when kept; any other non-digit after the
            // point is an invalid number.
            if (at_end() && keep) return syntax_at_peek("EOF while parsing a value");
            return syntax_at_peek("invalid number");
        }
        while (peek_digit()) ++idx_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        fractional = true;
        ++idx_;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++idx_;
        if (at_end()) return keep ? syntax_here("EOF while parsing a value") : syntax_here("invalid number");
        // The exponent needs at least one digit after its optional sign.
        if (!ascii_is_digit(body_[idx_++])) return syntax_here("invalid number");
        while (peek_digit()) ++idx_;
    }
    // Skipping ends here: the text is checked but never converted.
    if (!keep) return true;
    if (fractional) {
        const std::string text(body_.substr(start, idx_ - start));
        const double v = std::strtod(text.c_str(), nullptr);
        // Only infinity is refused, for example from 1e400, which no double can hold.
        if (std::isinf(v)) return syntax_here("number out of range");
        out.kind = JsonNumber::Kind::Float;
        out.f = v;
    } else if (positive) {
        out.kind = JsonNumber::Kind::Unsigned;
        out.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
        // -0 and negatives beyond 64 bits read as floating point.
        out.kind = JsonNumber::Kind::Float;
        out.f = -static_cast<double>(significand);
    } else {
        out.kind = JsonNumber::Kind::Signed;
        // 0 - significand wraps in unsigned arithmetic and the cast reads it back as negative;
        // significand 2^63 gives the lowest int64, -9223372036854775808.
        out.i = static_cast<std::int64_t>(0 - significand);
    }
    return true;
}

bool JsonLexer::peek_invalid_type(std::string_view expected) {
    // With nothing left to describe this is a syntax fault, not a data fault.
    if (at_end()) return syntax_at_peek("expected value");
    const char c = peek();
    std::string found;
    switch (c) {
        case 'n':
            ++idx_;
            if (!ident("ull")) return false;
            found = "null";
            break;
        case 't':
            ++idx_;
            if (!ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++idx_;
            if (!ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            ++idx_;
            std::string text;
            if (!string_body(text, true)) return false;
            // The string is quoted in its debug form, as status_text writes it.
            found = "string " + debug_quoted(text);
            break;
        }
        // Brackets are named but not consumed, so the fault is placed at the bracket itself.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (!number_ahead()) return syntax_at_peek("expected value");
            JsonNumber n;
            if (!number(n)) return false;
            found = n.describe();
        }
    }
    return invalid_type(found, expected);
}

// An explicit stack of open brackets, so depth costs no recursion.
bool JsonLexer::ignore_value() {
    std::vector<char> stack;
    std::string scratch;
    for (;;) {
        skip_ws();
        if (at_end()) return syntax_at_peek("EOF while parsing a value");
        const char c = peek();
        // Nonzero only when this value opens a container.
        char opened = 0;
        switch (c) {
            case 'n': ++idx_; if (!ident("ull")) return false; break;
            case 't': ++idx_; if (!ident("rue")) return false; break;
            case 'f': ++idx_; if (!ident("alse")) return false; break;
            case '"':
                ++idx_;
                if (!string_body(scratch, false)) return false;
                break;
            case '[':
            case '{':
                ++idx_;
                opened = c;
                break;
            default: {
                if (!number_ahead()) return syntax_at_peek("expected value");
                JsonNumber ignored;
                if (!signed_number(ignored, false)) return false;
            }
        }
        bool accept_comma = false;
        char frame = opened;
        // A scalar is done: with no enclosing container the skip ends, otherwise its container is
        // popped and must see ',' or its close.
        if (opened == 0) {
            if (stack.empty()) return true;
            frame = stack.back();
            stack.pop_back();
            accept_comma = true;
        }
        // Close every bracket that ends here; stop at a comma or a new element.
        for (;;) {
            skip_ws();
            if (at_end()) {
                return syntax_at_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            }
            const char n = peek();
            // A comma ends the closing loop; the container is pushed back below while its next
            // element is read.
            if (n == ',' && accept_comma) {
                ++idx_;
                break;
            }
            // A matching close pops the next outer container, which may close on the same scan:
            // "[[1]]" closes both brackets in this loop.
            if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
                ++idx_;
                if (stack.empty()) return true;
                frame = stack.back();
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            // Right after an opening bracket no comma is allowed; any other byte falls through as
            // the container's first element.
            if (accept_comma) {
                return syntax_at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            }
            break;
        }
        // Each object element is a key string and a ':' before its value.
        if (frame == '{') {
            skip_ws();
            if (at_end()) return syntax_at_peek("EOF while parsing an object");
            if (peek() != '"') return syntax_at_peek("key must be a string");
            ++idx_;
            if (!string_body(scratch, false)) return false;
            skip_ws();
            if (at_end()) return syntax_at_peek("EOF while parsing an object");
            if (peek() != ':') return syntax_at_peek("expected `:`");
            ++idx_;
        }
        // The container goes back on the stack while the loop reads its next element.
        stack.push_back(frame);
    }
}

bool JsonLexer::next_item(char close, bool first, bool& more) {
    assert(close == ']' || close == '}');
    const bool list = close == ']';
    skip_ws();
    if (at_end()) return syntax_at_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
    char c = peek();
    // The close ends the container on any item, first or not; the caller consumes it.
    if (c == close) {
        more = false;
        return true;
    }
    if (!first) {
        // After the first item a comma must come before the next one.
        if (c != ',') return syntax_at_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
        ++idx_;
        skip_ws();
        if (at_end()) return syntax_at_peek("EOF while parsing a value");
        c = peek();
    }
    // A comma followed at once by the close is refused: [1,] has a trailing comma.
    if (c == close) return syntax_at_peek("trailing comma");
    more = true;
    return true;
}

bool JsonLexer::end_array() {
    skip_ws();
    if (at_end()) return syntax_at_peek("EOF while parsing a list");
    const char c = peek();
    // An array form record has a fixed count of fields, so after the last one only ']' is
    // accepted.
    if (c == ']') {
        ++idx_;
        return true;
    }
    if (c == ',') {
        ++idx_;
        skip_ws();
        // A comma then ']' gets the more specific trailing comma message; any other byte is
        // trailing characters.
        if (!at_end() && peek() == ']') return syntax_at_peek("trailing comma");
    }
    return syntax_at_peek("trailing characters");
}

}  // namespace qel_api_proto::detail
