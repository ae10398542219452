#pragma once
// The configuration schema as a tree of fields, read from the descriptor set
// carried in the module, so the utility describes exactly the fields that
// config.toml and the configuration's JSON form use. Built anew for each
// command and owned by it; nothing here is shared or cached.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/descriptor_set.hpp"
#include "utils/result.hpp"

namespace google::protobuf {
class DescriptorProto;
}  // namespace google::protobuf

namespace qel_api_cli {

// The segments of a dotted field path, empty ones included ("a..b" has three).
std::vector<std::string_view> split_field_path(std::string_view path);

// One configuration field; the root stands for the whole configuration.
struct ConfigNode {
    std::string name;         // protobuf field name; "Config" for the root
    std::string type_name;    // "message" for sections, else "Int32", "String", ...
    std::string description;  // the field's leading comment, trimmed; may be empty
    std::vector<ConfigNode> children;  // sub-fields in declaration order, "grpc" left out

    // The node a dotted field path below this one names ("msp.port"), or
    // null. Segments match names exactly; an empty segment matches nothing.
    const ConfigNode* find(std::string_view path) const;
};

// The index of config.proto that the tree is built from; it lives only while
// `build` runs.
class ConfigDescriptor {
public:
    // Decodes the descriptor set, takes config.proto and returns the tree of
    // qel.config.Config. Fails with the utility's texts when the set has no
    // usable config.proto.
    static qel_api_utils::Result<ConfigNode> build(
        std::span<const std::uint8_t> descriptor_set = qel_api_proto::FILE_DESCRIPTOR_SET);

private:
    struct Message {
        int position;  // among config.proto's top-level messages
        const google::protobuf::DescriptorProto* descriptor;  // owned by build's decoded set
    };

    // The nodes of the fields of the top-level message `name`; `open` holds
    // the messages being walked above it, which get no children again.
    std::vector<ConfigNode> walk(const std::string& name, std::vector<std::string>& open) const;

    std::map<std::string, Message, std::less<>> messages_;
    // Leading comments of the locations [4, message, 2, field].
    std::map<std::array<std::int32_t, 4>, std::string> comments_;
};

}  // namespace qel_api_cli
