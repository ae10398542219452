/*
 * Encodes records into the protobuf binary format by walking their descriptors through reflection.
 * One walker, write_fields, is driven by two sinks: CountSink only adds up byte counts, and
 * WriteSink appends the bytes. encoded_len and encode_to therefore share one set of rules, and
 * each nested message's length prefix matches the bytes written for it. encode_to counts first to
 * reserve space, then writes.
 */
#include "proto/wire.hpp"

#include <bit>
#include <cassert>
#include <cstdint>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/wire/detail/wire_type.hpp"

namespace qel_api_proto::wire {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

using detail::element_wire_type;
using detail::is_numeric;
using detail::WireType;

std::uint64_t key_of(const FieldDescriptor& field, WireType type) {
    // Field 1 as LengthDelimited gives (1 << 3) | 2 = 10.
    return (static_cast<std::uint64_t>(field.number()) << 3) | static_cast<std::uint64_t>(type);
}

std::size_t varint_len(std::uint64_t v) {
    // Seven bits per byte: 127 needs 1 byte, 300 needs 2, and a negative int32, once
    // sign-extended, needs 10.
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The raw value of a numeric field: the varint value (int32 sign-extended to
// 64 bits) or the bits of a float or double.
std::uint64_t numeric_bits(const Reflection& r, const Message& m, const FieldDescriptor& f, int index) {
    const bool rep = index >= 0;
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: {
            const std::int32_t v = rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f);
            // Sign-extending through int64 turns -1 into a ten-byte varint with every high bit
            // set.
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        }
        case FieldDescriptor::CPPTYPE_UINT32:
            return rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f);
        case FieldDescriptor::CPPTYPE_INT64:
            return static_cast<std::uint64_t>(rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
        case FieldDescriptor::CPPTYPE_UINT64:
            return rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f);
        case FieldDescriptor::CPPTYPE_BOOL:
            return (rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? 1 : 0;
        case FieldDescriptor::CPPTYPE_FLOAT:
            // The 32 float bits are zero-extended, and only the low four bytes are written.
            return std::bit_cast<std::uint32_t>(rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f));
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return std::bit_cast<std::uint64_t>(rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f));
        default:
            assert(false);
            return 0;
    }
}

// Only a value equal to 0 is a default: -0.0 == 0.0 is left out, NaN is not.
bool is_default_numeric(const FieldDescriptor& f, std::uint64_t bits) {
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_FLOAT:
            // -0.0 compares equal to 0.0 and is left out. NaN compares unequal to everything and
            // is written.
            return std::bit_cast<float>(static_cast<std::uint32_t>(bits)) == 0.0f;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return std::bit_cast<double>(bits) == 0.0;
        default:
            return bits == 0;
    }
}

std::size_t numeric_len(const FieldDescriptor& f, std::uint64_t bits) {
    switch (element_wire_type(f)) {
        case WireType::SixtyFourBit: return 8;
        case WireType::ThirtyTwoBit: return 4;
        default: return varint_len(bits);
    }
}

struct CountSink {
    std::size_t n = 0;
    void varint(std::uint64_t v) { n += varint_len(v); }
    void numeric(const FieldDescriptor& f, std::uint64_t bits) { n += numeric_len(f, bits); }
    void bytes(const std::string& s) { n += s.size(); }
    // The caller has already computed the nested length, so counting adds it without walking the
    // sub-message again.
    void message(const Message&, std::size_t len) { n += len; }
};

template <class Sink>
void write_fields(const Message& m, Sink& sink);

struct WriteSink {
    std::string& out;
    // Low seven bits first, with the high bit set on every byte but the last: 300 becomes 0xAC
    // 0x02.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    void numeric(const FieldDescriptor& f, std::uint64_t bits) {
        switch (element_wire_type(f)) {
            case WireType::SixtyFourBit:
                // Little-endian, low byte first, the order the decoder's fixed() reads back.
                for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
                break;
            case WireType::ThirtyTwoBit:
                for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
                break;
            default:
                varint(bits);
        }
    }
    void bytes(const std::string& s) { out.append(s); }
    // The caller has already written the length prefix from encoded_len, so only the body goes out
    // here.
    void message(const Message& sub, std::size_t) { write_fields(sub, *this); }
};

// Fields go out in declaration order, which in the schema is ascending number.
template <class Sink>
void write_fields(const Message& m, Sink& sink) {
    const Descriptor& d = *m.GetDescriptor();
    const Reflection& r = *m.GetReflection();
    // Storage that GetStringReference may use when it cannot return a reference into the field
    // itself.
    std::string scratch;
    for (int i = 0; i < d.field_count(); ++i) {
        const FieldDescriptor& f = *d.field(i);
        if (f.is_repeated()) {
            const int count = r.FieldSize(m, &f);
            // An empty list writes nothing, not even a key.
            if (count == 0) continue;
            if (is_numeric(f)) {
                // The packed run's length comes before its values, so it is summed before any
                // value is written.
                std::size_t payload = 0;
                for (int k = 0; k < count; ++k) payload += numeric_len(f, numeric_bits(r, m, f, k));
                sink.varint(key_of(f, WireType::LengthDelimited));
                sink.varint(payload);
                for (int k = 0; k < count; ++k) sink.numeric(f, numeric_bits(r, m, f, k));
            } else if (f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
                for (int k = 0; k < count; ++k) {
                    const std::string& s = r.GetRepeatedStringReference(m, &f, k, &scratch);
                    sink.varint(key_of(f, WireType::LengthDelimited));
                    sink.varint(s.size());
                    sink.bytes(s);
                }
            } else {
                for (int k = 0; k < count; ++k) {
                    const Message& sub = r.GetRepeatedMessage(m, &f, k);
                    // The body's length must prefix it, so the sub-message is counted before it is
                    // written.
                    const std::size_t len = encoded_len(sub);
                    sink.varint(key_of(f, WireType::LengthDelimited));
                    sink.varint(len);
                    sink.message(sub, len);
                }
            }
        } else if (is_numeric(f)) {
            const std::uint64_t bits = numeric_bits(r, m, f, -1);
            if (is_default_numeric(f, bits)) continue;
            sink.varint(key_of(f, element_wire_type(f)));
            sink.numeric(f, bits);
        } else if (f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            const std::string& s = r.GetStringReference(m, &f, &scratch);
            // An empty string is the default and is left out.
            if (s.empty()) continue;
            sink.varint(key_of(f, WireType::LengthDelimited));
            sink.varint(s.size());
            sink.bytes(s);
        } else {
            // Presence decides, not content: a set but empty message is written as key plus length
            // 0.
            if (!r.HasField(m, &f)) continue;
            const Message& sub = r.GetMessage(m, &f);
            const std::size_t len = encoded_len(sub);
            sink.varint(key_of(f, WireType::LengthDelimited));
            sink.varint(len);
            sink.message(sub, len);
        }
    }
}

}  // namespace

std::size_t encoded_len(const Message& message) {
    CountSink sink;
    write_fields(message, sink);
    return sink.n;
}

void encode_to(const Message& message, std::string& out) {
    // Two passes, one to count and one to write. The reserve keeps the appends from reallocating.
    out.reserve(out.size() + encoded_len(message));
    WriteSink sink{out};
    write_fields(message, sink);
}

std::string encode(const Message& message) {
    std::string out;
    encode_to(message, out);
    return out;
}

}  // namespace qel_api_proto::wire
