/*
 * Fills a protobuf request record from a JSON body by reflection. read_request clears the record
 * and hands the body to a Reader, which pulls tokens from a JsonLexer and descends from
 * read_struct, through either read_object or the positional array form, then read_field and
 * read_list, down to read_scalar. Each helper returns false at the first fault, which the lexer
 * records. read() then takes that fault and attaches the path built from the chain of Step entries
 * that failing helpers left pushed.
 */
#include "proto/json_reader.hpp"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/detail/json_lexer.hpp"
#include "proto/record_name.hpp"

namespace qel_api_proto::json {

using detail::JsonLexer;
using detail::JsonNumber;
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

struct Step {
    // Key and Index steps name a member or a position; Unnamed stands for an object member whose
    // key is still being read.
    enum class Kind { Key, Index, Unnamed } kind;
    std::string key;
    std::size_t index = 0;
};

// Maps the JSON value onto the record, field by field, keeping the chain of
// keys and indexes it is inside as the path of a fault. No step that fails
// pops its path step, so the path when the read ends is where the fault arose.
class Reader {
public:
    explicit Reader(std::string_view body) : lex_(body) {}

    JsonReadResult read(Message& out) {
        // A complete record followed only by whitespace succeeds; anything after it is a fault
        // with no path, since the chain is cleared first.
        if (read_struct(out)) {
            lex_.skip_ws();
            if (lex_.at_end()) return {};
            path_.clear();
            lex_.syntax_at_peek("trailing characters");
        }
        // Reached on every failure; the path is whatever steps the failing helpers left on the
        // chain.
        JsonReadError error = lex_.take_fault();
        error.path = path_text();
        return error;
    }

private:
    // Empty when the chain holds no key or index step.
    std::string path_text() const {
        // Dots separate keys, indexes attach in brackets and Unnamed steps show as "?": Key items,
        // Index 2, Unnamed give "items[2].?", and Index 0, Key x give "[0].x".
        std::string text;
        bool named = false;
        for (const Step& s : path_) {
            if (s.kind != Step::Kind::Unnamed) named = true;
        }
        // A chain of only Unnamed steps, as when a top-level key is malformed, yields no path.
        if (!named) return text;
        bool first = true;
        for (const Step& s : path_) {
            if (s.kind == Step::Kind::Index) {
                text += fmt::format("[{}]", s.index);
            } else {
                if (!first) text += '.';
                text += s.kind == Step::Kind::Key ? s.key : std::string("?");
            }
            first = false;
        }
        return text;
    }

    bool read_number(std::string_view expected, JsonNumber& n) {
        // A non-number here is handed to the lexer as a type fault naming the expected kind.
        if (!lex_.value_ahead()) return false;
        if (!lex_.number_ahead()) return lex_.peek_invalid_type(expected);
        return lex_.number(n);
    }

    bool read_scalar(Message& m, const FieldDescriptor& f) {
        const auto& r = *m.GetReflection();
        const bool rep = f.is_repeated();
        switch (f.cpp_type()) {
            case FieldDescriptor::CPPTYPE_UINT32: {
                JsonNumber n;
                if (!read_number("u32", n)) return false;
                // Numbers of Float kind are refused as a type mismatch, before any range check.
                if (n.kind == JsonNumber::Kind::Float) return lex_.invalid_type(n.describe(), "u32");
                // Signed numbers and values above 4294967295 are refused: 4294967296 fails as an
                // invalid value.
                if (n.kind == JsonNumber::Kind::Signed || n.u > std::numeric_limits<std::uint32_t>::max()) {
                    return lex_.data_here(fmt::format("invalid value: {}, expected u32", n.describe()));
                }
                const auto v = static_cast<std::uint32_t>(n.u);
                rep ? r.AddUInt32(&m, &f, v) : r.SetUInt32(&m, &f, v);
                return true;
            }
            case FieldDescriptor::CPPTYPE_INT32: {
                JsonNumber n;
                if (!read_number("i32", n)) return false;
                if (n.kind == JsonNumber::Kind::Float) return lex_.invalid_type(n.describe(), "i32");
                // Unsigned numbers must be at most 2147483647, signed ones at least -2147483648.
                const bool fits = n.kind == JsonNumber::Kind::Unsigned
                                      ? n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                                      : n.i >= std::numeric_limits<std::int32_t>::min();
                if (!fits) return lex_.data_here(fmt::format("invalid value: {}, expected i32", n.describe()));
                const auto v = n.kind == JsonNumber::Kind::Unsigned ? static_cast<std::int32_t>(n.u)
                                                                     : static_cast<std::int32_t>(n.i);
                rep ? r.AddInt32(&m, &f, v) : r.SetInt32(&m, &f, v);
                return true;
            }
            case FieldDescriptor::CPPTYPE_FLOAT: {
                JsonNumber n;
                if (!read_number("f32", n)) return false;
                // Integers are widened to double, then every number is narrowed to float.
                const double d = n.kind == JsonNumber::Kind::Float      ? n.f
                                 : n.kind == JsonNumber::Kind::Unsigned ? static_cast<double>(n.u)
                                                                        : static_cast<double>(n.i);
                // Narrowed: 1e39 gives infinity and is refused below, while 1e-50 rounds to 0 and
                // is accepted.
                const auto v = static_cast<float>(d);
                // A finite number beyond the single-precision range would
                // reach the service as an infinity: refused like an integer
                // out of its field's range.
                if (std::isinf(v)) {
                    return lex_.data_here(fmt::format("invalid value: {}, expected f32", n.describe()));
                }
                rep ? r.AddFloat(&m, &f, v) : r.SetFloat(&m, &f, v);
                return true;
            }
            case FieldDescriptor::CPPTYPE_STRING: {
                if (!lex_.value_ahead()) return false;
                // Only a quoted string is accepted; a number or null here is a type fault.
                if (lex_.peek() != '"') return lex_.peek_invalid_type("a string");
                lex_.advance();
                std::string text;
                if (!lex_.string_body(text, true)) return false;
                // Repeated fields append, singular ones overwrite; the record was cleared on
                // entry, so nothing from earlier remains.
                rep ? r.AddString(&m, &f, std::move(text)) : r.SetString(&m, &f, std::move(text));
                return true;
            }
            default:
                // Only uint32, int32, float and string scalars are handled; any other kind asserts
                // in debug builds and is a syntax fault otherwise.
                assert(false && "field kind outside the request records");
                return lex_.syntax_here("unsupported field");
        }
    }

    // The elements of a list field, each with its position as path step;
    // separators belong to the list itself.
    bool read_list(Message& m, const FieldDescriptor& f) {
        if (!lex_.value_ahead()) return false;
        if (lex_.peek() != '[') return lex_.peek_invalid_type("a sequence");
        lex_.advance();
        for (std::size_t index = 0;; ++index) {
            bool more = false;
            // index == 0 marks the first element for next_item, which deals with the separators
            // and reports in more whether an element follows.
            if (!lex_.next_item(']', index == 0, more)) return false;
            if (!more) break;
            // The element's position stays on the chain if its read fails, so the fault path ends
            // in [index].
            path_.push_back({Step::Kind::Index, {}, index});
            if (!read_scalar(m, f)) return false;
            path_.pop_back();
        }
        lex_.advance();  // the ']' that next_item stopped at
        return true;
    }

    bool read_field(Message& m, const FieldDescriptor& f) {
        // Repeated fields take each element through read_scalar; singular non-message fields are
        // read directly.
        if (f.is_repeated()) return read_list(m, f);
        if (f.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return read_scalar(m, f);
        lex_.skip_ws();
        // A leading 'n' is taken only as null here: it clears the sub-record, so the writer shows
        // it as null again.
        if (!lex_.at_end() && lex_.peek() == 'n') {
            lex_.advance();
            if (!lex_.ident("ull")) return false;
            m.GetReflection()->ClearField(&m, &f);
            return true;
        }
        // Anything else creates the sub-record and reads it as an object or as an array.
        return read_struct(*m.GetReflection()->MutableMessage(&m, &f));
    }

    bool read_struct(Message& m) {
        const Descriptor& d = *m.GetDescriptor();
        if (!lex_.value_ahead()) return false;
        const char c = lex_.peek();
        // Array form: elements bind to fields in declaration order, so [1,"x"] sets field 0 then
        // field 1; fields past the last element keep their defaults.
        if (c == '[') {
            lex_.advance();
            for (int i = 0; i < d.field_count(); ++i) {
                bool more = false;
                if (!lex_.next_item(']', i == 0, more)) return false;
                if (!more) break;
                path_.push_back({Step::Kind::Index, {}, static_cast<std::size_t>(i)});
                if (!read_field(m, *d.field(i))) return false;
                path_.pop_back();
            }
            // end_array closes the sequence, both after an early ']' and after all field_count
            // fields were read.
            return lex_.end_array();
        }
        if (c == '{') {
            lex_.advance();
            return read_object(m);
        }
        // The fault names the record the value was expected to be, through record_name.
        return lex_.peek_invalid_type("struct " + record_name(d));
    }

    bool read_object(Message& m) {
        const Descriptor& d = *m.GetDescriptor();
        // Indexed like the fields; marks those already read so a repeated key is refused.
        std::vector<bool> given(static_cast<std::size_t>(d.field_count()), false);
        for (bool first = true;; first = false) {
            // An Unnamed step covers reading the key, so a fault inside it ends the path in "?".
            path_.push_back({Step::Kind::Unnamed, {}, 0});
            bool more = false;
            if (!lex_.next_item('}', first, more)) return false;
            if (!more) {
                path_.pop_back();
                lex_.advance();
                return true;
            }
            if (lex_.peek() != '"') return lex_.syntax_at_peek("key must be a string");
            lex_.advance();
            std::string key;
            if (!lex_.string_body(key, true)) return false;
            path_.pop_back();

            const FieldDescriptor* field = nullptr;
            for (int i = 0; i < d.field_count(); ++i) {
                // Exact, case-sensitive name match over every field.
                if (d.field(i)->name() == key) field = d.field(i);
            }
            // Unknown keys have no entry here, so they may repeat freely.
            if (field != nullptr && given[static_cast<std::size_t>(field->index())]) {
                // Raised by the record itself once the key is read; the
                // position is taken after any whitespace that follows the key.
                lex_.skip_ws();
                return lex_.data_here(fmt::format("duplicate field `{}`", field->name()));
            }
            path_.push_back({Step::Kind::Key, key, 0});
            lex_.skip_ws();
            if (lex_.at_end()) return lex_.syntax_at_peek("EOF while parsing an object");
            if (lex_.peek() != ':') return lex_.syntax_at_peek("expected `:`");
            lex_.advance();
            if (field != nullptr) {
                if (!read_field(m, *field)) return false;
                // Marked only after a successful read; a failed read ends the whole read anyway.
                given[static_cast<std::size_t>(field->index())] = true;
            } else if (!lex_.ignore_value()) {
                return false;
            }
            path_.pop_back();
        }
    }

    JsonLexer lex_;
    std::vector<Step> path_;
};

}  // namespace

JsonReadResult read_request(std::string_view body, Message& out) {
    // Cleared first so fields missing from the body hold defaults; on a fault, fields read before
    // it stay set.
    out.Clear();
    Reader reader(body);
    return reader.read(out);
}

}  // namespace qel_api_proto::json
