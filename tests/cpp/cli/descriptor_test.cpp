/*
 * Tests ConfigDescriptor::build, which turns a serialized protobuf FileDescriptorSet into a
 * ConfigNode tree of names, type names and comments, and ConfigNode::find, which follows a
 * dot-separated path through that tree. Some tests read the schema that build uses when called
 * with no arguments. Others build a small set by hand with small_set, pass it through build_from
 * as bytes, and spoil it in one way per row to check each error text. A message field whose type
 * is its own enclosing message ends up as an empty section instead of being followed again.
 */
#include "cli/descriptor.hpp"

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;
using qel_api_cli::ConfigDescriptor;
using qel_api_cli::ConfigNode;

// On failure, records the error and still returns an empty node, so the checks that follow fail on
// values instead of dereferencing an error result.
ConfigNode carried_tree() {
    auto root = ConfigDescriptor::build();
    EXPECT_TRUE(root.ok()) << root.error().text;
    return root.ok() ? *std::move(root) : ConfigNode{};
}

// Counts every descendant at all depths but not the node itself. A node with two leaf children
// gives 2.
std::size_t count_below(const ConfigNode& node) {
    std::size_t n = node.children.size();
    for (const auto& child : node.children) n += count_below(child);
    return n;
}

std::vector<std::string> names(const ConfigNode& node) {
    std::vector<std::string> out;
    for (const auto& child : node.children) out.push_back(child.name);
    return out;
}

TEST(ConfigTree, CarriedSchema) {
    const ConfigNode root = carried_tree();
    // The root keeps the message name "Config" and type "message", while its children use the
    // field names.
    EXPECT_EQ(root.name, "Config");
    EXPECT_EQ(root.type_name, "message");
    EXPECT_EQ(root.description, "Конфигурация");
    EXPECT_EQ(names(root), (std::vector<std::string>{"project", "logger", "msp", "navigation", "vision"}));
    EXPECT_EQ(count_below(root), 107u);

    // "grpc" is left out but keeps its position, so ip's comment is the one at position 1.
    const ConfigNode* msp = root.find("msp");
    ASSERT_NE(msp, nullptr);
    EXPECT_EQ(names(*msp), (std::vector<std::string>{"ip", "port", "transport", "serial_port", "baudrate"}));
    EXPECT_EQ(msp->children[0].description,
              "IP-адрес полетного контроллера. Используется для прямого TCP соединения с FC");
    EXPECT_EQ(names(*root.find("navigation")), (std::vector<std::string>{"global", "local", "command"}));
    EXPECT_EQ(names(*root.find("vision")), (std::vector<std::string>{"aruco", "blob", "camera"}));
    // Field number 6, position 3.
    EXPECT_EQ(root.find("vision.camera")->description, "Конфигурация контроллера камеры");

    // Each row pairs a path with the type name and description that build must give it. Messages
    // read "message", and scalars read as capitalised kind names such as "Int32" or "Uint32".
    // Descriptions keep the schema's text as it stands, including doubled spaces and escaped
    // quotes.
    const struct {
        const char* path;
        const char* type_name;
        const char* description;
    } fields[] = {
        {"msp", "message", "Конфигурация MSP"},
        {"msp.port", "Int32", "TCP порт полетного контроллера. Стандартный порт MSP-over-TCP: 5760"},
        {"msp.transport", "String", "Тип транспорта: 'tcp' или 'serial'"},
        {"msp.baudrate", "Uint32", "Скорость serial подключения"},
        {"logger.log_to_file", "Bool",
         "Запись логов в файл. При включении создается файл {дата}_{имя_сервиса}.log в директории log_dir"},
        {"navigation.global.carrot.grid_resolution", "Float",
         "Разрешение сетки (м). Зарезервировано для будущих версий  (Feature: препядствия)"},
        {"navigation.global.planner", "String", "Алгоритм планирования пути. Доступные варианты: \\\"carrot\\\""},
        {"vision.blob.color", "message", "Список цветовых фильтров"},
        {"vision.blob.color.name", "String", "Название цвета для идентификации. Примеры: \\\"red\\\", \\\"blue\\\", \\\"green\\\""},
        {"vision.blob.color.upper", "Int32", "Верхняя граница HSV диапазона [H, S, V]. H: 0-179, S: 0-255, V: 0-255"},
        {"vision.blob.color.lower", "Int32", "Нижняя граница HSV диапазона [H, S, V]"},
    };
    for (const auto& f : fields) {
        // Tags any failure inside the loop with the row's path, so one bad row is easy to spot
        // among many.
        SCOPED_TRACE(f.path);
        const ConfigNode* node = root.find(f.path);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type_name, f.type_name);
        EXPECT_EQ(node->description, f.description);
    }
}

// find matches case-sensitively, one segment at a time, starting from the root's children. The
// root's own name is not a segment. An empty segment fails, as does a path going below a leaf. The
// grpc sections fail because they are not in the tree at all.
TEST(ConfigTree, FindTakesExactSegmentsOnly) {
    const ConfigNode root = carried_tree();
    const struct {
        const char* path;
        const char* found;  // name of the node found, or null
    } rows[] = {
        {"msp", "msp"},
        {"msp.port", "port"},
        {"vision.blob.color.lower", "lower"},
        {"MSP.port", nullptr},
        {"msp.", nullptr},
        {".msp", nullptr},
        {"", nullptr},
        {"msp.grpc.port", nullptr},
        {"msp.grpc", nullptr},
        {"msp..port", nullptr},
        {"msp.port.x", nullptr},
        {"Config", nullptr},
        {"Config.msp", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const ConfigNode* node = root.find(row.path);
        // A null in found means the lookup must fail, and a name means it must succeed on a node
        // of that name.
        if (row.found) {
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->name, row.found);
        } else {
            EXPECT_EQ(node, nullptr);
        }
    }
}

// A config.proto with one message Config { Config self = 1; string name = 2; }
// and a leading comment on `name`.
FileDescriptorSet small_set() {
    // The field "self" points back to its own message, which lets the last test check that build
    // does not recurse forever.
    FileDescriptorSet set;
    FileDescriptorProto* file = set.add_file();
    file->set_name("config.proto");
    auto* message = file->add_message_type();
    message->set_name("Config");
    auto* self = message->add_field();
    self->set_name("self");
    self->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
    self->set_type_name(".qel.config.Config");
    auto* name = message->add_field();
    name->set_name("name");
    name->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
    auto* location = file->mutable_source_code_info()->add_location();
    // In protobuf's SourceCodeInfo, the path 4, 0, 2, 1 means message_type[0].field[1], which is
    // the second field, "name".
    for (int p : {4, 0, 2, 1}) location->add_path(p);
    // The leading space, tab and trailing newline are there to check that build trims them; the
    // last test expects the bare word.
    location->set_leading_comments(" \t Имя \n");
    return set;
}

// Serializes the set and passes the bytes to build as a span of uint8_t, the same input the
// no-argument build reads from its carried schema.
qel_api_utils::Result<ConfigNode> build_from(const FileDescriptorSet& set) {
    const std::string bytes = set.SerializeAsString();
    return ConfigDescriptor::build(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Each row starts from a fresh small_set, so every error text is produced by exactly one spoiled
// part.
TEST(ConfigTree, UnusableDescriptorSets) {
    const struct {
        const char* name;
        std::function<void(FileDescriptorSet&)> spoil;
        const char* error;
    } rows[] = {
        {"no config.proto", [](FileDescriptorSet& s) { s.mutable_file(0)->set_name("other.proto"); },
         "config.proto не найден в дескрипторе"},
        {"no files", [](FileDescriptorSet& s) { s.clear_file(); }, "config.proto не найден в дескрипторе"},
        {"no source information", [](FileDescriptorSet& s) { s.mutable_file(0)->clear_source_code_info(); },
         "не удалось получить описание полей"},
        {"a comment at the empty path",
         [](FileDescriptorSet& s) {
             // A location whose path is empty refers to the file itself and not to any field, and
             // build rejects it with its own text.
             s.mutable_file(0)->mutable_source_code_info()->add_location()->set_leading_comments("x");
         },
         "невозможно взять нулевой элемент конфигурации"},
        {"a message without a name", [](FileDescriptorSet& s) { s.mutable_file(0)->add_message_type(); },
         "не удалось взять имя сообщения"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto set = small_set();
        row.spoil(set);
        const auto root = build_from(set);
        ASSERT_FALSE(root.ok());
        EXPECT_EQ(root.error().text, row.error);
    }

    // These bytes do not parse as a FileDescriptorSet, so build stops at decoding, before it looks
    // for config.proto. The array converts to the span parameter directly.
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff};
    const auto root = ConfigDescriptor::build(garbage);
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().text, "не удалось декодировать FileDescriptorSet");
}

// "self" has the type of its enclosing message. It becomes a "message" node with no children, so
// the tree stays finite. "name" gets the trimmed comment from small_set as its description.
TEST(ConfigTree, MessageContainingItselfEndsAsAnEmptySection) {
    const auto root = build_from(small_set());
    ASSERT_TRUE(root.ok()) << root.error().text;
    EXPECT_EQ(names(*root), (std::vector<std::string>{"self", "name"}));
    EXPECT_EQ(root->children[0].type_name, "message");
    EXPECT_TRUE(root->children[0].children.empty());
    EXPECT_EQ(root->children[1].type_name, "String");
    EXPECT_EQ(root->children[1].description, "Имя");
}

}  // namespace
