/*
 * Builds the configuration schema tree from a serialized FileDescriptorSet. build decodes the set,
 * indexes config.proto's top-level messages by name and the leading comments by location path,
 * then walk descends from Config, turning each field into a node and each message-typed field into
 * a section filled by a recursive walk. The index and the decoded set live only while build runs.
 */
#include "cli/descriptor.hpp"

#include <algorithm>

#include <google/protobuf/descriptor.pb.h>

#include "utils/ascii.hpp"

namespace qel_api_cli {

using google::protobuf::FieldDescriptorProto;
using qel_api_utils::Error;

namespace {

// Location paths of config.proto: 4 = message_type, 2 = field.
constexpr std::int32_t kMessageTypeTag = 4;

// Names by the descriptor's type number; 11 (message) is never looked up.
constexpr std::array<std::string_view, 19> kTypeNames{
    "Double", "Double", "Float", "Int64", "Uint64", "Int32", "Fixed64", "Fixed32", "Bool", "String",
    "Group", "message", "Bytes", "Uint32", "Enum", "Sfixed32", "Sfixed64", "Sint32", "Sint64",
};

std::string_view type_name_of(const FieldDescriptorProto& field) {
    // A field without a type counts as number 0, which, like any number outside 1 to 18, takes the
    // name at index 0.
    const int number = field.has_type() ? static_cast<int>(field.type()) : 0;
    return number >= 1 && number <= 18 ? kTypeNames[static_cast<std::size_t>(number)] : kTypeNames[0];
}

// ".qel.config.MspConfig" names the message "MspConfig".
std::string short_name(const std::string& type_name) {
    const auto dot = type_name.rfind('.');
    // The unqualified name is the key that messages_ holds top-level messages under.
    return dot == std::string::npos ? type_name : type_name.substr(dot + 1);
}

}  // namespace

std::vector<std::string_view> split_field_path(std::string_view path) {
    std::vector<std::string_view> segments;
    while (true) {
        const auto dot = path.find('.');
        // substr with npos takes the rest, so the last segment is always pushed; "" yields one
        // empty segment and "a." yields "a" and "".
        segments.push_back(path.substr(0, dot));
        if (dot == std::string_view::npos) return segments;
        path.remove_prefix(dot + 1);
    }
}

const ConfigNode* ConfigNode::find(std::string_view path) const {
    const ConfigNode* node = this;
    for (const std::string_view segment : split_field_path(path)) {
        const auto child = std::find_if(node->children.begin(), node->children.end(),
                                        [&](const ConfigNode& c) { return c.name == segment; });
        if (child == node->children.end()) return nullptr;
        node = &*child;
    }
    return node;
}

qel_api_utils::Result<ConfigNode> ConfigDescriptor::build(std::span<const std::uint8_t> descriptor_set) {
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size()))) {
        return Error::internal("не удалось декодировать FileDescriptorSet");
    }
    const auto file = std::find_if(set.file().begin(), set.file().end(),
                                   [](const auto& f) { return f.name() == "config.proto"; });
    if (file == set.file().end()) return Error::internal("config.proto не найден в дескрипторе");
    if (!file->has_source_code_info()) return Error::internal("не удалось получить описание полей");

    ConfigDescriptor index;
    for (const auto& location : file->source_code_info().location()) {
        if (!location.has_leading_comments()) continue;
        if (location.path().empty()) return Error::internal("невозможно взять нулевой элемент конфигурации");
        // Any four-element path under message_type is stored, but walk looks up only those with 2
        // in the third place, the fields of top-level message m.
        if (location.path_size() == 4 && location.path(0) == kMessageTypeTag) {
            index.comments_[{location.path(0), location.path(1), location.path(2), location.path(3)}] =
                std::string(qel_api_utils::ascii_trim(location.leading_comments()));
        }
    }
    for (int m = 0; m < file->message_type_size(); ++m) {
        const auto& message = file->message_type(m);
        if (!message.has_name()) return Error::internal("не удалось взять имя сообщения");
        // A later message with the same name replaces an earlier one; position is the index that
        // comment paths use.
        index.messages_.insert_or_assign(message.name(), Message{m, &message});
    }

    std::vector<std::string> open;
    return ConfigNode{"Config", "message", "Конфигурация", index.walk("Config", open)};
}

std::vector<ConfigNode> ConfigDescriptor::walk(const std::string& name, std::vector<std::string>& open) const {
    // A message type from another file or nested in a message has no entry:
    // its field is a section without sub-fields. So is a message that
    // contains itself, which would otherwise never end.
    const auto found = messages_.find(name);
    // open is the stack of message names on the current descent, so a type may appear in sibling
    // sections but not inside itself.
    if (found == messages_.end() || std::find(open.begin(), open.end(), name) != open.end()) return {};
    const auto& [position, message] = found->second;
    open.push_back(name);

    std::vector<ConfigNode> nodes;
    for (int f = 0; f < message->field_size(); ++f) {
        const auto& field = message->field(f);
        if (field.name() == "grpc") continue;  // the service address, not a setting; keeps its position
        ConfigNode node;
        node.name = field.name();
        if (field.type() == FieldDescriptorProto::TYPE_MESSAGE) {
            node.type_name = "message";
            node.children = walk(short_name(field.type_name()), open);
        } else {
            node.type_name = type_name_of(field);
        }
        // Comments are keyed by f, the field's index in the message, which counts skipped fields
        // too, so the lookup stays aligned with the proto's field order.
        const auto comment = comments_.find({kMessageTypeTag, position, 2, f});
        if (comment != comments_.end()) node.description = comment->second;
        nodes.push_back(std::move(node));
    }
    // Popping restores open for the caller's remaining fields, so a message reached again through
    // a sibling is expanded again.
    open.pop_back();
    return nodes;
}

}  // namespace qel_api_cli
