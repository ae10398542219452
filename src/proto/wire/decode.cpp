/*
 * Decodes protobuf binary input into a message through its reflection, merging into what the
 * message already holds. A Reader walks the bytes. merge_fields reads keys up to a byte limit,
 * sends known fields to merge_known and unknown ones to skip_field, and merge_nested recurses into
 * length-delimited sub-messages, each with a limit of its own. On a failure the innermost step
 * sets the description, and each enclosing message level appends its record and field name as the
 * calls unwind; merge turns that into one Internal error. A nesting budget bounds the recursion.
 */
#include "proto/wire.hpp"

#include <bit>
#include <cassert>
#include <cstdint>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include "proto/record_name.hpp"
#include "proto/wire/detail/wire_type.hpp"
#include "utils/utf8.hpp"

namespace qel_api_proto::wire {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

using detail::element_wire_type;
using detail::is_numeric;
using detail::WireType;

// Indexed by the WireType value, so the entries must keep the enum's order 0..5. read_key refuses
// values above 5 before any lookup here.
constexpr const char* kWireTypeNames[] = {
    "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit",
};

// The budget of nesting levels. Each nested message and each group level spends one, and a read
// that finds it at zero fails with "recursion limit reached".
constexpr int kRecursionLimit = 100;

// A failure on its way out: the pairs gathered so far (innermost first) and
// the description of what went wrong.
struct Failure {
    // Grows as the failure unwinds, innermost level first: a fault in Inner.x reached through
    // Outer.inner yields "Inner.x: Outer.inner: ".
    std::string pairs;
    std::string description;
};

class Reader {
public:
    explicit Reader(std::string_view bytes)
        : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // A varint cut off by the end of the input is "buffer underflow"; one
    // that runs past ten bytes, or overflows 64 bits, is "invalid varint".
    bool varint(std::uint64_t& value, Failure& fail) {
        value = 0;
        // At most ten bytes are read, fewer when the input ends first. Running out inside those
        // bytes without a final byte is the underflow case.
        const std::size_t n = remaining() < 10 ? remaining() : 10;
        for (std::size_t count = 0; count < n; ++count) {
            const std::uint8_t byte = *p_++;
            // Each byte adds seven bits, least significant group first: 0xAC 0x02 gives 0x2C | (2
            // << 7) = 300.
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (count * 7);
            if (byte < 0x80) {
                // The tenth byte may only carry the top bit of a 64-bit value.
                if (count == 9 && byte >= 0x02) return failed(fail, "invalid varint");
                return true;
            }
        }
        return failed(fail, n < 10 ? "buffer underflow" : "invalid varint");
    }

    bool fixed(std::size_t width, std::uint64_t& value, Failure& fail) {
        if (remaining() < width) return failed(fail, "buffer underflow");
        value = 0;
        // Little-endian: byte i fills bits 8i to 8i+7.
        for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
        p_ += width;
        return true;
    }

    // A varint length followed by that many bytes, checked against the whole
    // remaining input.
    bool length(std::uint64_t& len, Failure& fail) {
        if (!varint(len, fail)) return false;
        // Checked here so that callers can subtract len from remaining() and take len bytes
        // without bounds checks of their own.
        if (len > remaining()) return failed(fail, "buffer underflow");
        return true;
    }

    bool skip(std::uint64_t len, Failure& fail) {
        if (len > remaining()) return failed(fail, "buffer underflow");
        p_ += len;
        return true;
    }

    // There is no bounds check here. It is called only after length() has accepted len.
    std::string_view take(std::size_t len) {
        std::string_view out(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        return out;
    }

    static bool failed(Failure& fail, std::string description) {
        fail.description = std::move(description);
        return false;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

bool read_key(Reader& in, std::uint32_t& tag, WireType& type, Failure& fail) {
    std::uint64_t key = 0;
    if (!in.varint(key, fail)) return false;
    if (key > 0xFFFFFFFFull) return Reader::failed(fail, fmt::format("invalid key value: {}", key));
    const std::uint64_t wt = key & 0x07;
    if (wt > 5) return Reader::failed(fail, fmt::format("invalid wire type value: {}", wt));
    // The low three bits are the wire type and the rest the field number, so key 0x0A is field 1,
    // LengthDelimited.
    tag = static_cast<std::uint32_t>(key >> 3);
    if (tag == 0) return Reader::failed(fail, "invalid tag value: 0");
    type = static_cast<WireType>(wt);
    return true;
}

bool check_wire_type(WireType expected, WireType actual, Failure& fail) {
    if (expected == actual) return true;
    return Reader::failed(fail, fmt::format("invalid wire type: {} (expected {})",
                                            kWireTypeNames[static_cast<int>(actual)],
                                            kWireTypeNames[static_cast<int>(expected)]));
}

bool skip_field(WireType type, std::uint32_t tag, Reader& in, int budget, Failure& fail) {
    // Only groups recurse through here, and each level of group nesting spends one unit of budget.
    if (budget == 0) return Reader::failed(fail, "recursion limit reached");
    std::uint64_t len = 0;
    switch (type) {
        case WireType::Varint: {
            std::uint64_t ignored = 0;
            if (!in.varint(ignored, fail)) return false;
            break;
        }
        case WireType::ThirtyTwoBit: len = 4; break;
        case WireType::SixtyFourBit: len = 8; break;
        case WireType::LengthDelimited:
            // Only the length is read here; the skip after the switch passes over the bytes.
            if (!in.varint(len, fail)) return false;
            break;
        case WireType::StartGroup:
            // Fields inside the group are skipped one by one until an EndGroup key, which must
            // carry the group's own number.
            for (;;) {
                std::uint32_t inner_tag = 0;
                WireType inner_type{};
                if (!read_key(in, inner_tag, inner_type, fail)) return false;
                if (inner_type == WireType::EndGroup) {
                    if (inner_tag != tag) return Reader::failed(fail, "unexpected end group tag");
                    break;
                }
                if (!skip_field(inner_type, inner_tag, in, budget - 1, fail)) return false;
            }
            break;
        case WireType::EndGroup:
            return Reader::failed(fail, "unexpected end group tag");
    }
    // The Varint and StartGroup cases leave len at 0, so this skip moves nothing for them.
    return in.skip(len, fail);
}

bool merge_fields(Reader& in, std::size_t limit, Message& m, int budget, Failure& fail);

// A length-delimited nested record: its fields are read until its declared
// end; reading past that end is "delimited length exceeded".
bool merge_nested(Reader& in, Message& sub, int budget, Failure& fail) {
    if (budget == 0) return Reader::failed(fail, "recursion limit reached");
    std::uint64_t len = 0;
    if (!in.length(len, fail)) return false;
    // This cannot underflow, because length() already refused any len above remaining(). With 20
    // bytes left and len 5 the limit is 15. Fields are read while more than 15 bytes remain, and
    // ending below 15 means the last field ran past the record's end.
    const std::size_t limit = in.remaining() - static_cast<std::size_t>(len);
    if (!merge_fields(in, limit, sub, budget - 1, fail)) return false;
    if (in.remaining() != limit) return Reader::failed(fail, "delimited length exceeded");
    return true;
}

bool read_numeric(Reader& in, const FieldDescriptor& f, std::uint64_t& bits, Failure& fail) {
    switch (element_wire_type(f)) {
        case WireType::SixtyFourBit: return in.fixed(8, bits, fail);
        case WireType::ThirtyTwoBit: return in.fixed(4, bits, fail);
        default: return in.varint(bits, fail);
    }
}

// Integers narrower than the varint keep its low bits; bool is any non-zero.
void store_numeric(const Reflection& r, Message& m, const FieldDescriptor& f, std::uint64_t bits) {
    const bool rep = f.is_repeated();
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: {
            // Keeps the low 32 bits, so the ten-byte varint of -1 reads back as -1.
            const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
            rep ? r.AddInt32(&m, &f, v) : r.SetInt32(&m, &f, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
            const auto v = static_cast<std::uint32_t>(bits);
            rep ? r.AddUInt32(&m, &f, v) : r.SetUInt32(&m, &f, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_INT64:
            rep ? r.AddInt64(&m, &f, static_cast<std::int64_t>(bits))
                : r.SetInt64(&m, &f, static_cast<std::int64_t>(bits));
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            rep ? r.AddUInt64(&m, &f, bits) : r.SetUInt64(&m, &f, bits);
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            rep ? r.AddBool(&m, &f, bits != 0) : r.SetBool(&m, &f, bits != 0);
            break;
        case FieldDescriptor::CPPTYPE_FLOAT: {
            // Float and double take the raw bits that fixed() assembled, with no conversion.
            const float v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
            rep ? r.AddFloat(&m, &f, v) : r.SetFloat(&m, &f, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_DOUBLE: {
            const double v = std::bit_cast<double>(bits);
            rep ? r.AddDouble(&m, &f, v) : r.SetDouble(&m, &f, v);
            break;
        }
        default:
            assert(false);
    }
}

bool merge_known(const FieldDescriptor& f, WireType type, Reader& in, Message& m, int budget,
                 Failure& fail) {
    const Reflection& r = *m.GetReflection();
    if (is_numeric(f)) {
        std::uint64_t bits = 0;
        // A repeated numeric field accepts both forms: one packed LengthDelimited run, or single
        // values each with its own key and element wire type.
        if (f.is_repeated() && type == WireType::LengthDelimited) {
            // Packed: values back to back up to the declared length.
            std::uint64_t len = 0;
            if (!in.length(len, fail)) return false;
            const std::size_t limit = in.remaining() - static_cast<std::size_t>(len);
            while (in.remaining() > limit) {
                if (!read_numeric(in, f, bits, fail)) return false;
                store_numeric(r, m, f, bits);
            }
            // A value that straddles the packed run's end leaves remaining() below limit.
            if (in.remaining() != limit) return Reader::failed(fail, "delimited length exceeded");
            return true;
        }
        if (!check_wire_type(element_wire_type(f), type, fail)) return false;
        if (!read_numeric(in, f, bits, fail)) return false;
        store_numeric(r, m, f, bits);
        return true;
    }
    if (f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        if (!check_wire_type(WireType::LengthDelimited, type, fail)) return false;
        std::uint64_t len = 0;
        if (!in.length(len, fail)) return false;
        const std::string_view value = in.take(static_cast<std::size_t>(len));
        const bool text = f.type() == FieldDescriptor::TYPE_STRING;
        if (text && !qel_api_utils::is_valid_utf8(value)) {
            // A singular text field is left empty rather than holding the refused bytes. A
            // repeated one gets no element.
            if (!f.is_repeated()) r.SetString(&m, &f, std::string());
            return Reader::failed(fail, "invalid string value: data is not UTF-8 encoded");
        }
        if (f.is_repeated()) {
            r.AddString(&m, &f, std::string(value));
        } else {
            r.SetString(&m, &f, std::string(value));
        }
        return true;
    }
    if (!check_wire_type(WireType::LengthDelimited, type, fail)) return false;
    // A repeated message gets a new element. A singular one is merged into the existing value, so
    // a field sent twice merges both bodies.
    Message& sub = f.is_repeated() ? *r.AddMessage(&m, &f) : *r.MutableMessage(&m, &f);
    return merge_nested(in, sub, budget, fail);
}

bool merge_fields(Reader& in, std::size_t limit, Message& m, int budget, Failure& fail) {
    const Descriptor& d = *m.GetDescriptor();
    while (in.remaining() > limit) {
        std::uint32_t tag = 0;
        WireType type{};
        if (!read_key(in, tag, type, fail)) return false;
        const FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(tag));
        if (f == nullptr) {
            // Unknown fields are skipped and not kept; their failures name no field.
            if (!skip_field(type, tag, in, budget, fail)) return false;
            continue;
        }
        if (!merge_known(*f, type, in, m, budget, fail)) {
            // A map entry is part of its map field, which the enclosing level names.
            if (!d.options().map_entry()) {
                // Appended after any deeper pairs, which keeps the innermost-first order.
                fail.pairs += record_name(d);
                fail.pairs += '.';
                fail.pairs += f->name();
                fail.pairs += ": ";
            }
            return false;
        }
    }
    return true;
}

}  // namespace

qel_api_utils::Result<void> merge(std::string_view bytes, Message& out) {
    Reader in(bytes);
    Failure fail;
    // A limit of 0 reads to the end of the input.
    if (!merge_fields(in, 0, out, kRecursionLimit, fail)) {
        return qel_api_utils::Error::internal(
            "failed to decode Protobuf message: " + fail.pairs + fail.description);
    }
    return qel_api_utils::ok_result();
}

qel_api_utils::Result<void> decode(std::string_view bytes, Message& out) {
    out.Clear();
    return merge(bytes, out);
}

}  // namespace qel_api_proto::wire
