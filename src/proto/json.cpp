/*
 * Renders a protobuf record as JSON by walking its descriptor through reflection, in two passes
 * over the same templated writers. write() first runs them over a Length, which only counts
 * characters, then over a string reserved to that count. write_message emits every field in name
 * order, write_field picks map, list or single value, and write_value formats one scalar, string,
 * byte array or nested record. Maps become objects sorted by their key text, bytes come from a
 * table of precomputed number texts, and append_number gives each double its shortest round-trip
 * digits.
 */
#include "proto/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qel_api_proto::json {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// The length of a text instead of the text: write() measures a document
// first, so that it is then written once, into a buffer of its exact size
// (an image is millions of characters).
struct Length {
    // Characters counted so far; after write_message over a Length it equals the size the same
    // call produces over a string.
    std::size_t size = 0;

    // Mirrors std::string's push_back, += and append so the same templates compile for both
    // outputs; the character itself is dropped.
    void push_back(char) { ++size; }
    Length& operator+=(std::string_view text) {
        size += text.size();
        return *this;
    }
    void append(const char* begin, const char* end) { size += static_cast<std::size_t>(end - begin); }
};

// Each writer has a string and a Length overload; the Length one formats into a temporary and
// counts it, so both passes agree on the size to the character.
void put_number(std::string& out, double value) { append_number(out, value); }
void put_number(Length& out, double value) {
    std::string text;
    append_number(text, value);
    out += text;
}

void put_string(std::string& out, std::string_view text) { append_string(out, text); }
void put_string(Length& out, std::string_view text) {
    std::string escaped;
    append_string(escaped, text);
    out += escaped;
}

// Each byte's text as an array element, with the comma after it: "0,"
// .. "255,"; `length` counts the comma.
struct ByteText {
    // Not null-terminated: up to three digits and the comma fill all four chars, as in "255,".
    char text[4];
    std::uint8_t length;
};

// Built once, on the first call; initialization of the function-local static is thread-safe.
const std::array<ByteText, 256>& byte_texts() {
    static const auto kTexts = [] {
        std::array<ByteText, 256> texts{};
        for (unsigned b = 0; b < 256; ++b) {
            auto& entry = texts[b];
            // Digits take at most the first three chars, so the comma lands at index 1, 2 or 3: 7
            // gives "7," with length 2.
            char* end = std::to_chars(entry.text, entry.text + 3, b).ptr;
            *end++ = ',';
            entry.length = static_cast<std::uint8_t>(end - entry.text);
        }
        return texts;
    }();
    return kTexts;
}

// Bytes as an array of numbers: [0,127,255].
void put_bytes(std::string& out, std::string_view bytes) {
    const auto& texts = byte_texts();
    out.push_back('[');
    // Gathered in a small buffer, copied out a chunk at a time.
    constexpr std::size_t kChunk = 4096;
    // Four chars of slack: an entry is copied whole while used is still below kChunk, so 4095 + 4
    // still fits.
    char chunk[kChunk + sizeof(ByteText::text)];
    std::size_t used = 0;
    for (const char c : bytes) {
        const ByteText& entry = texts[static_cast<unsigned char>(c)];
        // All four chars are copied; those past length are overwritten by the next entry or left
        // outside the appended range.
        std::memcpy(chunk + used, entry.text, sizeof entry.text);
        used += entry.length;
        if (used >= kChunk) {
            out.append(chunk, used);
            used = 0;
        }
    }
    out.append(chunk, used);
    // Empty input wrote no comma, so popping then would remove the '['.
    if (!bytes.empty()) out.pop_back();  // the last comma
    out.push_back(']');
}
void put_bytes(Length& out, std::string_view bytes) {
    const auto& texts = byte_texts();
    // Brackets plus each entry with its comma, less the final comma: bytes {0, 255} give 2 + 2 + 4
    // - 1 = 7, the size of [0,255].
    std::size_t size = 2;
    for (const char c : bytes) size += texts[static_cast<unsigned char>(c)].length;
    out.size += bytes.empty() ? size : size - 1;
}

template <class Out, class Int>
void append_int(Out& out, Int value) {
    // 24 chars hold any 64-bit integer: at most 20 digits and a sign.
    std::array<char, 24> buf;
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), res.ptr);
}

// Sorted by name in byte order, so "Zeta" precedes "alpha"; declaration order is not kept.
std::vector<const FieldDescriptor*> fields_by_name(const Descriptor& d) {
    std::vector<const FieldDescriptor*> fields;
    fields.reserve(static_cast<std::size_t>(d.field_count()));
    for (int i = 0; i < d.field_count(); ++i) fields.push_back(d.field(i));
    std::sort(fields.begin(), fields.end(),
              [](const FieldDescriptor* a, const FieldDescriptor* b) { return a->name() < b->name(); });
    return fields;
}

template <class Out>
void write_message(Out& out, const Message& m);

template <class Out>
void write_field(Out& out, const Message& message, const FieldDescriptor& field);

// One value of a field; index < 0 for a singular field.
template <class Out>
void write_value(Out& out, const Message& m, const FieldDescriptor& f, int index) {
    const Reflection& r = *m.GetReflection();
    // The repeated accessors take index; a singular field is read with -1.
    const bool rep = index >= 0;
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            append_int(out, rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f));
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            append_int(out, rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f));
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            append_int(out, rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            append_int(out, rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f));
            break;
        // Enums are written as their number, not their name.
        case FieldDescriptor::CPPTYPE_ENUM:
            append_int(out, rep ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f));
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            out += (rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? "true" : "false";
            break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            // Widened: the float nearest 0.1 shows all its digits, 0.10000000149011612.
            put_number(out, static_cast<double>(rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f)));
            break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            put_number(out, rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f));
            break;
        case FieldDescriptor::CPPTYPE_STRING: {
            std::string scratch;
            // The returned reference may point into scratch, which is why scratch lives in this
            // block.
            const std::string& s =
                rep ? r.GetRepeatedStringReference(m, &f, index, &scratch) : r.GetStringReference(m, &f, &scratch);
            // Bytes and text both have CPPTYPE_STRING; only the declared type tells them apart.
            if (f.type() == FieldDescriptor::TYPE_BYTES) {
                put_bytes(out, s);
            } else {
                put_string(out, s);
            }
            break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            if (rep) {
                write_message(out, r.GetRepeatedMessage(m, &f, index));
            } else if (r.HasField(m, &f)) {
                write_message(out, r.GetMessage(m, &f));
            } else {
                out += "null";
            }
            break;
    }
}

// A map (schema-only in this system) is an object keyed by the entry keys.
template <class Out>
void write_map(Out& out, const Message& m, const FieldDescriptor& f) {
    const Reflection& r = *m.GetReflection();
    const int count = r.FieldSize(m, &f);
    // Each map entry is a record holding a key field and a value field.
    const FieldDescriptor* key_field = f.message_type()->map_key();
    const FieldDescriptor* value_field = f.message_type()->map_value();
    std::vector<std::pair<std::string, const Message*>> entries;
    for (int i = 0; i < count; ++i) {
        const Message& entry = r.GetRepeatedMessage(m, &f, i);
        std::string key;
        // String keys are used as they are; any other key is rendered as its JSON text, so integer
        // keys sort as text: 10 before 9.
        if (key_field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            key = entry.GetReflection()->GetString(entry, key_field);
        } else {
            write_value(key, entry, *key_field, -1);
        }
        entries.emplace_back(std::move(key), &entry);
    }
    // Stable, so entries with the same key text keep their stored order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [key, entry] : entries) {
        if (!first) out.push_back(',');
        first = false;
        put_string(out, key);
        out.push_back(':');
        write_value(out, *entry, *value_field, -1);
    }
    out.push_back('}');
}

template <class Out>
void write_message(Out& out, const Message& m) {
    out.push_back('{');
    bool first = true;
    // Every field is written, set or not; a singular scalar that was never set shows its default.
    for (const FieldDescriptor* f : fields_by_name(*m.GetDescriptor())) {
        if (!first) out.push_back(',');
        first = false;
        put_string(out, f->name());
        out.push_back(':');
        write_field(out, m, *f);
    }
    out.push_back('}');
}

template <class Out>
void write_field(Out& out, const Message& message, const FieldDescriptor& field) {
    // Checked before is_repeated, since a map field is also a repeated field of entries.
    if (field.is_map()) {
        write_map(out, message, field);
    } else if (field.is_repeated()) {
        out.push_back('[');
        const int count = message.GetReflection()->FieldSize(message, &field);
        for (int i = 0; i < count; ++i) {
            if (i != 0) out.push_back(',');
            write_value(out, message, field, i);
        }
        out.push_back(']');
    } else {
        write_value(out, message, field, -1);
    }
}

}  // namespace

void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits, taken from the scientific form d.ddde±x.
    std::array<char, 40> buf;
    // Without a precision, scientific to_chars gives the shortest digits that read back as the
    // same double: 1234.5 becomes "1.2345e+03".
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    std::size_t pos = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    // Mantissa digits with the point dropped: "1.2345" gives "12345".
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e; ++i) {
        if (sci[i] != '.') digits.push_back(sci[i]);
    }
    std::size_t exp_pos = e + 1;
    if (sci[exp_pos] == '+') ++exp_pos;
    int exp10 = 0;
    // Reads the exponent after the 'e' with any '+' skipped: "e+03" gives 3, "e-07" gives -7.
    std::from_chars(sci.data() + exp_pos, sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    // Position of the decimal point counted from the first digit.
    const int point = exp10 + 1;
    if (exp10 >= 0 && point <= 16) {
        // Whole number: zeros pad up to the point, then ".0"; 100 is "1e+02", digits "1", point 3,
        // giving "100.0", and zero gives "0.0".
        if (point >= length) {
            out += digits;
            out.append(static_cast<std::size_t>(point - length), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(point));
        }
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // Exponent form when point exceeds 16 or is -5 or lower: 1.5e-7 gives "1.5e-7" and 1e16
        // gives "1e+16"; a negative exponent gets its '-' from append_int.
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        if (exp10 >= 0) out.push_back('+');
        append_int(out, exp10);
    }
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    // Bytes from 0x20 up, including 0x7f and every byte of a UTF-8 sequence, are
                    // copied unchanged.
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// Two walks over the same code: the Length pass sets the exact capacity, so the second pass writes
// without reallocating.
std::string write(const Message& message) {
    Length length;
    write_message(length, message);
    std::string out;
    out.reserve(length.size);
    write_message(out, message);
    return out;
}

// Writes a single field in the same form write() uses inside its record.
void append_field(std::string& out, const Message& message, const FieldDescriptor& field) {
    write_field(out, message, field);
}

}  // namespace qel_api_proto::json
