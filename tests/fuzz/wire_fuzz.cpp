// The binary protobuf decoder on arbitrary bytes, for every schema record.
//
// Input: one byte choosing the record, then the encoded record. Properties:
// a record the decoder takes encodes to encoded_len() bytes, those bytes
// decode again, and the second encoding is the first one byte for byte;
// its JSON form can be written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "proto/json.hpp"
#include "proto/wire.hpp"
#include "schema_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto records = qel_fuzz::schema_records();
    if (size == 0) return 0;
    const auto& descriptor = *records[data[0] % records.size()];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto record = qel_fuzz::new_record(descriptor);
    if (!qel_api_proto::wire::decode(bytes, *record).ok()) return 0;

    const std::string encoded = qel_api_proto::wire::encode(*record);
    QEL_FUZZ_CHECK(qel_api_proto::wire::encoded_len(*record) == encoded.size());
    auto again = qel_fuzz::new_record(descriptor);
    QEL_FUZZ_CHECK(qel_api_proto::wire::decode(encoded, *again).ok());
    QEL_FUZZ_CHECK(qel_api_proto::wire::encode(*again) == encoded);
    (void)qel_api_proto::json::write(*again);
    return 0;
}
