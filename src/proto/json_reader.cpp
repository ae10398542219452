#include "proto/json_reader.hpp"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/json.hpp"
#include "proto/status_text.hpp"
#include "proto/wire.hpp"
#include "utils/utf8.hpp"

namespace qel_api_proto::json {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

std::string JsonReadError::text() const {
    std::string out;
    if (!path.empty()) {
        out += path;
        out += ": ";
    }
    out += message;
    out += fmt::format(" at line {} column {}", line, column);
    return out;
}

namespace {

// A number as the JSON text gives it: non-negative integers, negative
// integers, and everything else (fractions, exponents, -0, integers beyond
// 64 bits) as a double.
struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    std::string describe() const {
        switch (kind) {
            case Kind::Unsigned: return fmt::format("integer `{}`", u);
            case Kind::Signed: return fmt::format("integer `{}`", i);
            case Kind::Float: break;
        }
        std::string number;
        append_number(number, f);
        // A fault quotes the number as a reader of JSON text shows it: no '+'
        // in the exponent ("1e39"), unlike the replies the gateway writes.
        if (const auto plus = number.find("e+"); plus != std::string::npos) number.erase(plus + 1, 1);
        return "floating point `" + number + '`';
    }
};

struct Step {
    enum class Kind { Key, Index, Unnamed } kind;
    std::string key;
    std::size_t index = 0;
};

class Reader {
public:
    explicit Reader(std::string_view body) : body_(body) {}

    JsonReadResult read(Message& out) {
        if (read_struct(out) && skip_ws() && idx_ < body_.size()) {
            path_.clear();
            syntax_at_peek("trailing characters");
        }
        if (error_) return std::move(*error_);
        return {};
    }

private:
    // ---- faults ----

    void fail(JsonReadError::Kind kind, std::string message, std::size_t pos) {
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
        bool named = false;
        for (const Step& s : path_) {
            if (s.kind != Step::Kind::Unnamed) named = true;
        }
        if (named) {
            bool first = true;
            for (const Step& s : path_) {
                if (s.kind == Step::Kind::Index) {
                    e.path += fmt::format("[{}]", s.index);
                } else {
                    if (!first) e.path += '.';
                    e.path += s.kind == Step::Kind::Key ? s.key : std::string("?");
                }
                first = false;
            }
        }
        error_ = std::move(e);
    }
    // At the byte just looked at (counted), or at the end of the body.
    bool syntax_at_peek(std::string message) {
        fail(JsonReadError::Kind::Syntax, std::move(message), std::min(idx_ + 1, body_.size()));
        return false;
    }
    // After the bytes consumed so far.
    bool syntax_here(std::string message) {
        fail(JsonReadError::Kind::Syntax, std::move(message), idx_);
        return false;
    }
    bool data_here(std::string message) {
        fail(JsonReadError::Kind::Data, std::move(message), idx_);
        return false;
    }
    bool invalid_type(const std::string& found, std::string_view expected) {
        return data_here(fmt::format("invalid type: {}, expected {}", found, expected));
    }

    // ---- tokens ----

    // Always true; returns bool so it chains in conditions.
    bool skip_ws() {
        while (idx_ < body_.size()) {
            const char c = body_[idx_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++idx_;
        }
        return true;
    }
    bool at_end() const { return idx_ >= body_.size(); }
    char peek() const { return body_[idx_]; }

    bool ident(std::string_view rest) {
        for (const char expected : rest) {
            if (at_end()) return syntax_here("EOF while parsing a value");
            if (body_[idx_++] != expected) return syntax_here("expected ident");
        }
        return true;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex_escape(std::uint32_t& n) {
        if (idx_ + 4 > body_.size()) {
            idx_ = body_.size();
            return syntax_here("EOF while parsing a string");
        }
        n = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hex_value(body_[idx_++]);
            if (v < 0) return syntax_here("invalid escape");
            n = (n << 4) | static_cast<std::uint32_t>(v);
        }
        return true;
    }

    bool unicode_escape(std::string& out, bool keep) {
        std::uint32_t n = 0;
        if (!hex_escape(n)) return false;
        if (!keep) return true;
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

    // The opening quote is consumed. With keep == false the text is only
    // checked (a skipped value), not collected or validated as UTF-8.
    bool string_body(std::string& out, bool keep) {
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
            if (static_cast<unsigned char>(c) < 0x20) {
                ++idx_;
                return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (keep) out.push_back(c);
            ++idx_;
        }
        if (keep && !qel_api_utils::is_valid_utf8(out)) return syntax_here("invalid unicode code point");
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool peek_digit() const { return !at_end() && is_digit(peek()); }

    // A number whose sign (if any) is consumed; `start` is where it began.
    // Skipping (keep == false) reports an early end as "invalid number".
    bool number(bool positive, std::size_t start, Number& out, bool keep) {
        if (at_end()) return keep ? syntax_here("EOF while parsing a value") : syntax_here("invalid number");
        const char first = body_[idx_++];
        std::uint64_t significand = 0;
        bool overflow = false;
        if (first == '0') {
            if (peek_digit()) return syntax_at_peek("invalid number");
        } else if (first >= '1' && first <= '9') {
            significand = static_cast<std::uint64_t>(first - '0');
            while (peek_digit()) {
                const auto digit = static_cast<std::uint64_t>(peek() - '0');
                if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    overflow = true;
                }
                if (!overflow) significand = significand * 10 + digit;
                ++idx_;
            }
        } else {
            return syntax_here("invalid number");
        }
        bool fractional = overflow;
        if (!at_end() && peek() == '.') {
            fractional = true;
            ++idx_;
            if (!peek_digit()) {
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
            if (!is_digit(body_[idx_++])) return syntax_here("invalid number");
            while (peek_digit()) ++idx_;
        }
        if (!keep) return true;
        if (fractional) {
            const std::string text(body_.substr(start, idx_ - start));
            const double v = std::strtod(text.c_str(), nullptr);
            if (std::isinf(v)) return syntax_here("number out of range");
            out.kind = Number::Kind::Float;
            out.f = v;
        } else if (positive) {
            out.kind = Number::Kind::Unsigned;
            out.u = significand;
        } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
            // -0 and negatives beyond 64 bits read as floating point.
            out.kind = Number::Kind::Float;
            out.f = -static_cast<double>(significand);
        } else {
            out.kind = Number::Kind::Signed;
            out.i = static_cast<std::int64_t>(0 - significand);
        }
        return true;
    }

    // Describes (and consumes, except for brackets) the value found where
    // another kind was expected, then reports it.
    bool peek_invalid_type(std::string_view expected) {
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
                found = "string " + debug_quoted(text);
                break;
            }
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default: {
                if (c != '-' && !is_digit(c)) return syntax_at_peek("expected value");
                const std::size_t start = idx_;
                if (c == '-') ++idx_;
                Number n;
                if (!number(c != '-', start, n, true)) return false;
                found = n.describe();
            }
        }
        return invalid_type(found, expected);
    }

    // Skips one JSON value of any shape, with an explicit stack of open
    // brackets so depth costs no recursion.
    bool ignore_value() {
        std::vector<char> stack;
        std::string scratch;
        for (;;) {
            skip_ws();
            if (at_end()) return syntax_at_peek("EOF while parsing a value");
            const char c = peek();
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
                    if (c != '-' && !is_digit(c)) return syntax_at_peek("expected value");
                    const std::size_t start = idx_;
                    if (c == '-') ++idx_;
                    Number ignored;
                    if (!number(c != '-', start, ignored, false)) return false;
                }
            }
            bool accept_comma = false;
            char frame = opened;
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
                if (n == ',' && accept_comma) {
                    ++idx_;
                    break;
                }
                if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
                    ++idx_;
                    if (stack.empty()) return true;
                    frame = stack.back();
                    stack.pop_back();
                    accept_comma = true;
                    continue;
                }
                if (accept_comma) {
                    return syntax_at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                }
                break;
            }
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
            stack.push_back(frame);
        }
    }

    // ---- values by field kind ----

    bool read_number(std::string_view expected, Number& n) {
        skip_ws();
        if (at_end()) return syntax_at_peek("EOF while parsing a value");
        const char c = peek();
        if (c != '-' && !is_digit(c)) return peek_invalid_type(expected);
        const std::size_t start = idx_;
        if (c == '-') ++idx_;
        return number(c != '-', start, n, true);
    }

    bool read_scalar(Message& m, const FieldDescriptor& f) {
        const auto& r = *m.GetReflection();
        const bool rep = f.is_repeated();
        switch (f.cpp_type()) {
            case FieldDescriptor::CPPTYPE_UINT32: {
                Number n;
                if (!read_number("u32", n)) return false;
                if (n.kind == Number::Kind::Float) return invalid_type(n.describe(), "u32");
                if (n.kind == Number::Kind::Signed || n.u > std::numeric_limits<std::uint32_t>::max()) {
                    return data_here(fmt::format("invalid value: {}, expected u32", n.describe()));
                }
                const auto v = static_cast<std::uint32_t>(n.u);
                rep ? r.AddUInt32(&m, &f, v) : r.SetUInt32(&m, &f, v);
                return true;
            }
            case FieldDescriptor::CPPTYPE_INT32: {
                Number n;
                if (!read_number("i32", n)) return false;
                if (n.kind == Number::Kind::Float) return invalid_type(n.describe(), "i32");
                const bool fits = n.kind == Number::Kind::Unsigned
                                      ? n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                                      : n.i >= std::numeric_limits<std::int32_t>::min();
                if (!fits) return data_here(fmt::format("invalid value: {}, expected i32", n.describe()));
                const auto v = n.kind == Number::Kind::Unsigned ? static_cast<std::int32_t>(n.u)
                                                                 : static_cast<std::int32_t>(n.i);
                rep ? r.AddInt32(&m, &f, v) : r.SetInt32(&m, &f, v);
                return true;
            }
            case FieldDescriptor::CPPTYPE_FLOAT: {
                Number n;
                if (!read_number("f32", n)) return false;
                const double d = n.kind == Number::Kind::Float      ? n.f
                                 : n.kind == Number::Kind::Unsigned ? static_cast<double>(n.u)
                                                                    : static_cast<double>(n.i);
                const auto v = static_cast<float>(d);
                // A finite number beyond the single-precision range would
                // reach the service as an infinity: refused like an integer
                // out of its field's range.
                if (std::isinf(v)) return data_here(fmt::format("invalid value: {}, expected f32", n.describe()));
                rep ? r.AddFloat(&m, &f, v) : r.SetFloat(&m, &f, v);
                return true;
            }
            case FieldDescriptor::CPPTYPE_STRING: {
                skip_ws();
                if (at_end()) return syntax_at_peek("EOF while parsing a value");
                if (peek() != '"') return peek_invalid_type("a string");
                ++idx_;
                std::string text;
                if (!string_body(text, true)) return false;
                rep ? r.AddString(&m, &f, std::move(text)) : r.SetString(&m, &f, std::move(text));
                return true;
            }
            default:
                assert(false && "field kind outside the request records");
                return syntax_here("unsupported field");
        }
    }

    // The elements of a list field, each with its position as path step;
    // separators belong to the list itself.
    bool read_list(Message& m, const FieldDescriptor& f) {
        skip_ws();
        if (at_end()) return syntax_at_peek("EOF while parsing a value");
        if (peek() != '[') return peek_invalid_type("a sequence");
        ++idx_;
        for (std::size_t index = 0;; ++index) {
            bool more = false;
            if (!next_element(index == 0, more)) return false;
            if (!more) break;
            path_.push_back({Step::Kind::Index, {}, index});
            if (!read_scalar(m, f)) return false;
            path_.pop_back();
        }
        ++idx_;  // the ']' that next_element stopped at
        return true;
    }

    bool read_field(Message& m, const FieldDescriptor& f) {
        if (f.is_repeated()) return read_list(m, f);
        if (f.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return read_scalar(m, f);
        skip_ws();
        if (!at_end() && peek() == 'n') {
            ++idx_;
            if (!ident("ull")) return false;
            m.GetReflection()->ClearField(&m, &f);
            return true;
        }
        return read_struct(*m.GetReflection()->MutableMessage(&m, &f));
    }

    // Looks for the next element of an array: `more` is false at the closing
    // bracket (not consumed).
    bool next_element(bool first, bool& more) {
        skip_ws();
        if (at_end()) return syntax_at_peek("EOF while parsing a list");
        char c = peek();
        if (c == ']') {
            more = false;
            return true;
        }
        if (!first) {
            if (c != ',') return syntax_at_peek("expected `,` or `]`");
            ++idx_;
            skip_ws();
            if (at_end()) return syntax_at_peek("EOF while parsing a value");
            c = peek();
        }
        if (c == ']') return syntax_at_peek("trailing comma");
        more = true;
        return true;
    }

    bool end_array() {
        skip_ws();
        if (at_end()) return syntax_at_peek("EOF while parsing a list");
        const char c = peek();
        if (c == ']') {
            ++idx_;
            return true;
        }
        if (c == ',') {
            ++idx_;
            skip_ws();
            if (!at_end() && peek() == ']') return syntax_at_peek("trailing comma");
        }
        return syntax_at_peek("trailing characters");
    }

    bool read_struct(Message& m) {
        const Descriptor& d = *m.GetDescriptor();
        skip_ws();
        if (at_end()) return syntax_at_peek("EOF while parsing a value");
        const char c = peek();
        if (c == '[') {
            ++idx_;
            for (int i = 0; i < d.field_count(); ++i) {
                bool more = false;
                if (!next_element(i == 0, more)) return false;
                if (!more) break;
                path_.push_back({Step::Kind::Index, {}, static_cast<std::size_t>(i)});
                if (!read_field(m, *d.field(i))) return false;
                path_.pop_back();
            }
            return end_array();
        }
        if (c == '{') {
            ++idx_;
            return read_object(m);
        }
        return peek_invalid_type("struct " + record_name(d));
    }

    bool read_object(Message& m) {
        const Descriptor& d = *m.GetDescriptor();
        std::vector<bool> given(static_cast<std::size_t>(d.field_count()), false);
        for (bool first = true;; first = false) {
            path_.push_back({Step::Kind::Unnamed, {}, 0});
            skip_ws();
            if (at_end()) return syntax_at_peek("EOF while parsing an object");
            char c = peek();
            if (c == '}') {
                path_.pop_back();
                ++idx_;
                return true;
            }
            if (!first) {
                if (c != ',') return syntax_at_peek("expected `,` or `}`");
                ++idx_;
                skip_ws();
                if (at_end()) return syntax_at_peek("EOF while parsing a value");
                c = peek();
            }
            if (c == '}') return syntax_at_peek("trailing comma");
            if (c != '"') return syntax_at_peek("key must be a string");
            ++idx_;
            std::string key;
            if (!string_body(key, true)) return false;
            path_.pop_back();

            const FieldDescriptor* field = nullptr;
            for (int i = 0; i < d.field_count(); ++i) {
                if (d.field(i)->name() == key) field = d.field(i);
            }
            if (field != nullptr && given[static_cast<std::size_t>(field->index())]) {
                // Raised by the record itself once the key is read; the
                // position is taken after any whitespace that follows the key.
                skip_ws();
                return data_here(fmt::format("duplicate field `{}`", field->name()));
            }
            path_.push_back({Step::Kind::Key, key, 0});
            skip_ws();
            if (at_end()) return syntax_at_peek("EOF while parsing an object");
            if (peek() != ':') return syntax_at_peek("expected `:`");
            ++idx_;
            if (field != nullptr) {
                if (!read_field(m, *field)) return false;
                given[static_cast<std::size_t>(field->index())] = true;
            } else if (!ignore_value()) {
                return false;
            }
            path_.pop_back();
        }
    }

    std::string_view body_;
    std::size_t idx_ = 0;
    std::vector<Step> path_;
    std::optional<JsonReadError> error_;
};

}  // namespace

JsonReadResult read_request(std::string_view body, Message& out) {
    out.Clear();
    Reader reader(body);
    return reader.read(out);
}

}  // namespace qel_api_proto::json
