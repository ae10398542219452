// The JSON request reader on arbitrary bodies, for every request record.
//
// Input: one byte choosing the record, then the body. Properties: a fault
// has a message and a position inside the body; a record the reader takes
// is written as JSON, that text is taken again, and writing the second
// record gives the same text. A float the body overflowed to an infinity is
// written as null, which no float field takes: such records stop at the
// first write.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "proto/json.hpp"
#include "proto/json_reader.hpp"
#include "schema_records.hpp"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The field kinds request records are made of (see json_reader.hpp).
bool readable(const Descriptor& d) {
    for (int i = 0; i < d.field_count(); ++i) {
        const FieldDescriptor& f = *d.field(i);
        switch (f.cpp_type()) {
            case FieldDescriptor::CPPTYPE_UINT32:
            case FieldDescriptor::CPPTYPE_INT32: break;
            case FieldDescriptor::CPPTYPE_FLOAT:
            case FieldDescriptor::CPPTYPE_STRING:
                if (f.is_repeated() || f.type() == FieldDescriptor::TYPE_BYTES) return false;
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE:
                if (f.is_repeated() || !readable(*f.message_type())) return false;
                break;
            default: return false;
        }
    }
    return true;
}

std::vector<const Descriptor*> request_records() {
    std::vector<const Descriptor*> out;
    for (const auto* d : qel_fuzz::schema_records()) {
        if (readable(*d)) out.push_back(d);
    }
    return out;
}

bool has_infinity(const Message& m) {
    const Descriptor& d = *m.GetDescriptor();
    const auto& r = *m.GetReflection();
    for (int i = 0; i < d.field_count(); ++i) {
        const FieldDescriptor& f = *d.field(i);
        if (f.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && std::isinf(r.GetFloat(m, &f))) return true;
        if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && r.HasField(m, &f) &&
            has_infinity(r.GetMessage(m, &f))) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto records = request_records();
    if (size == 0) return 0;
    const auto& descriptor = *records[data[0] % records.size()];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto record = qel_fuzz::new_record(descriptor);
    if (const auto read = qel_api_proto::json::read_request(body, *record); !read.ok()) {
        const auto& fault = read.error();
        QEL_FUZZ_CHECK(!fault.message.empty());
        QEL_FUZZ_CHECK(fault.line >= 1 && fault.column <= body.size());
        (void)fault.text();
        return 0;
    }
    const std::string text = qel_api_proto::json::write(*record);
    if (has_infinity(*record)) return 0;
    auto again = qel_fuzz::new_record(descriptor);
    const auto reread = qel_api_proto::json::read_request(text, *again);
    if (!reread.ok()) std::fprintf(stderr, "written %s\nrefused: %s\n", text.c_str(), reread.error().text().c_str());
    QEL_FUZZ_CHECK(reread.ok());
    QEL_FUZZ_CHECK(qel_api_proto::json::write(*again) == text);
    return 0;
}
