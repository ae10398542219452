#pragma once
// Reading configuration records from the merged value tree. One reader,
// driven by the protobuf descriptor of the record, serves all records of
// qel.config: a table is read by key (entries in ascending byte order, exact
// field names, unknown keys skipped unexamined), an array by position
// (element i is the i-th declared field), and the first failure ends the
// whole read. Pure functions; callable from any thread.

#include <deque>
#include <string>

#include "config/value.hpp"
#include "utils/result.hpp"

namespace google::protobuf {
class Message;
}

namespace qel_api_config::records {

struct ReadFailure {
    enum class Kind : std::uint8_t { InvalidType, InvalidValue };

    Kind kind = Kind::InvalidType;
    std::string found;     // found_text() of the offending value
    std::string expected;  // "i32", "a string", "struct MspConfig", ...
    std::deque<std::string> path;  // keys and element indexes, outermost first
    Layer layer = Layer::File;     // layer of the offending value

    friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

template <class T>
using ReadResult = qel_api_utils::BasicResult<T, ReadFailure>;

// Names the layers in failure descriptions.
struct ReadContext {
    std::string file_path;  // source of the file layer
};

inline constexpr const char* kDefaultsLayerName = "qel_api_proto::config::Config";
inline constexpr const char* kFileLayerName = "TOML file";
inline constexpr const char* kProfile = "default";

// Reads `value` into `record`, which must be freshly constructed. On failure
// the record holds a partial result that callers must discard.
ReadResult<void> read_record(const Value& value, google::protobuf::Message& record);

// "invalid type: found string \"5760\", expected i32 for key
// \"default.msp.port\" in /home/u/config.toml TOML file"
std::string describe(const ReadFailure& failure, const ReadContext& context);

// The typed form the rest of the component uses.
template <class R>
ReadResult<R> read_config_struct(const Value& value) {
    R record;
    QEL_TRY(read, read_record(value, record));
    return record;
}

}  // namespace qel_api_config::records
