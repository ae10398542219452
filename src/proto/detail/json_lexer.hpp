#pragma once
// The JSON text under the request reader: whitespace, literals, strings,
// numbers, skipped values and the separators of arrays and objects, over one
// body. A step that fails records the fault (kind, message, line and column)
// and returns false, so callers pass the false straight up; the reader that
// drives the lexer adds the path of the fault. One lexer per body, used by
// one thread; the body must outlive it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json_reader.hpp"

namespace qel_api_proto::detail {

// A number as the JSON text gives it: non-negative integers, negative
// integers, and everything else (fractions, exponents, -0, integers beyond
// 64 bits) as a double.
struct JsonNumber {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    // As a fault quotes it: "integer `5`", "floating point `1e39`".
    std::string describe() const;
};

class JsonLexer {
public:
    explicit JsonLexer(std::string_view body) : body_(body) {}

    // ---- faults: each records one and returns false ----

    // A syntax fault at the byte just looked at (counted), or at the end of
    // the body.
    bool syntax_at_peek(std::string message);
    // A syntax fault after the bytes consumed so far.
    bool syntax_here(std::string message);
    // JSON of the wrong shape for the record, after the bytes consumed so far.
    bool data_here(std::string message);
    // "invalid type: <found>, expected <expected>" as a data fault.
    bool invalid_type(const std::string& found, std::string_view expected);
    // The recorded fault, with an empty path; only after a step returned false.
    json::JsonReadError take_fault();

    // ---- tokens ----

    void skip_ws();
    bool at_end() const { return idx_ >= body_.size(); }
    char peek() const { return body_[idx_]; }
    // Consumes the byte peek() showed.
    void advance() { ++idx_; }
    // Skips whitespace up to the next value; the end of the body is a fault.
    bool value_ahead();
    // The rest of a literal whose first letter is consumed ("ull" of null).
    bool ident(std::string_view rest);
    // A string whose opening quote is consumed. With keep == false the text
    // is only checked (a skipped value), not collected or validated as UTF-8.
    bool string_body(std::string& out, bool keep);
    // Whether peek() starts a number ('-' or a digit).
    bool number_ahead() const;
    // A number starting at peek(); number_ahead() must hold.
    bool number(JsonNumber& out);
    // Describes (and consumes, except for brackets) the value found where
    // another kind was expected, then reports it.
    bool peek_invalid_type(std::string_view expected);
    // Skips one JSON value of any shape.
    bool ignore_value();
    // Looks for the next item of an array (close ']') or an object (close
    // '}'): `more` is false at the closing bracket, which is not consumed.
    bool next_item(char close, bool first, bool& more);
    // The ']' of an array form record after its last field.
    bool end_array();

private:
    void fail(json::JsonReadError::Kind kind, std::string message, std::size_t pos);
    bool hex_escape(std::uint32_t& n);
    bool unicode_escape(std::string& out, bool keep);
    bool peek_digit() const;
    bool signed_number(JsonNumber& out, bool keep);
    bool number_after_sign(bool positive, std::size_t start, JsonNumber& out, bool keep);

    std::string_view body_;
    std::size_t idx_ = 0;
    std::optional<json::JsonReadError> fault_;
};

}  // namespace qel_api_proto::detail
