/*
 * Answers config info FIELD: the field is looked up in the schema tree, its built-in default is
 * read by reflection from the default configuration message, and the description, default,
 * sub-field list and TOML line are appended to out in that order. A path the tree lacks only
 * appends a warning and still succeeds; a path the default message cannot follow fails before
 * anything is written.
 */
#include "cli/commands/config/info.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "cli/style.hpp"
#include "config/defaults.hpp"
#include "proto/json.hpp"
#include "qel/config.pb.h"
#include "utils/ascii.hpp"

namespace qel_api_cli::commands::config::info {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using qel_api_utils::Error;

namespace {

// The default value at `segments`, as shown to the user: a string in green
// between green quotes, unescaped; any other value as compact JSON in
// magenta. The path is followed through the configuration's JSON form, in
// which a list or an absent section has no members to step into.
qel_api_utils::Result<std::string> default_value_text(const std::vector<std::string_view>& segments) {
    // The walk starts at the default configuration's top message; each segment after the first
    // steps into the message field that the previous segment found.
    const Message* message = &qel_api_config::defaults::config(qel_api_config::defaults::DroneModel::default_);
    const FieldDescriptor* field = nullptr;
    for (const std::string_view segment : segments) {
        if (field) {
            // Only a singular message field that is set can be entered; a repeated field or an
            // unset section has no message to step into, so the walk fails.
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated() ||
                !message->GetReflection()->HasField(*message, field)) {
                return Error::internal("невозможно получить сегмент по индексу");
            }
            message = &message->GetReflection()->GetMessage(*message, field);
        }
        field = message->GetDescriptor()->FindFieldByName(std::string(segment));
        if (!field) return Error::internal("невозможно получить сегмент по индексу");
    }

    std::string text;
    // A singular string is shown raw between quotes; everything else, repeated strings included,
    // goes through the JSON writer.
    if (field->type() == FieldDescriptor::TYPE_STRING && !field->is_repeated()) {
        append_styled(text, kGreen, "\"");
        append_styled(text, kGreen, message->GetReflection()->GetString(*message, field));
        append_styled(text, kGreen, "\"");
    } else {
        std::string json;
        qel_api_proto::json::append_field(json, *message, *field);
        append_styled(text, kMagenta, json);
    }
    return text;
}

void append_warning(std::string& out) {
    out += "\n\n";
    append_styled(out, kBoldRed, "[Внимание!]");
    out += '\n';
    append_styled(out, kRed, "Выбранное поле отсутствует в списке конфигураций.");
    out += ' ';
    append_styled(out, kRed, "Убедитесь в правильности написания поля.");
    out += "\n\n";
}

// Scalars first, grouped by type name, then sections; by name within each.
auto field_sort_key(const ConfigNode& node) {
    // False sorts before true, so every non-message field precedes every section; e.g. a Bool and
    // an Int32 come before any section, the Bool first by type name.
    return std::make_tuple(node.type_name == "message", std::string_view(node.type_name),
                           std::string_view(node.name));
}

void append_sub_fields(const ConfigNode& node, std::string& out) {
    std::vector<const ConfigNode*> children;
    std::size_t width = 0;
    for (const ConfigNode& child : node.children) {
        children.push_back(&child);
        width = std::max(width, child.name.size());
    }
    // With names "port" and "baudrate" the width is 8 + 6 = 14, so " - port:" (8 characters) gets
    // 6 blanks and " - baudrate:" (12) gets 2.
    width += 6;  // " - " before the name, ":" and at least two blanks after it
    std::stable_sort(children.begin(), children.end(), [](const ConfigNode* a, const ConfigNode* b) {
        return field_sort_key(*a) < field_sort_key(*b);
    });

    out += '\n';
    append_styled(out, kBoldGreen, "Поля сообщения:");
    out += '\n';
    for (const ConfigNode* child : children) {
        std::string label = " - " + child->name + ":";
        label.resize(std::max(width, label.size()), ' ');
        append_styled(out, kBoldCyan, label);
        append_styled(out, kDim, qel_api_utils::ascii_lower(child->type_name));
        out += '\n';
    }
}

void append_toml_hint(const std::vector<std::string_view>& segments, std::string_view value, std::string& out) {
    out += '\n';
    append_styled(out, kBoldGreen, "TOML:");
    out += "\n\n";
    // Only nested fields get a table header; e.g. msp.port writes [msp] then port = value, while a
    // top-level field gets just its assignment line.
    if (segments.size() > 1) {
        std::string table;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            if (i != 0) table += '.';
            table += segments[i];
        }
        append_styled(out, kMagenta, "[");
        append_styled(out, kCyan, table);
        append_styled(out, kMagenta, "]");
    }
    out += '\n';
    append_styled(out, kCyan, segments.back());
    out += " = ";
    out += value;
    out += "\n\n";
}

}  // namespace

qel_api_utils::Result<void> execute(const ConfigNode& root, std::string_view field, std::string& out) {
    const ConfigNode* node = root.find(field);
    if (!node) {
        append_warning(out);
        return qel_api_utils::ok_result();
    }
    const auto segments = split_field_path(field);
    // The value comes first: a failure leaves the output untouched.
    QEL_TRY(value, default_value_text(segments));

    out += '\n';
    append_styled(out, kBoldGreen, "Описание:");
    out += '\n';
    out += node->description;
    out += "\n\n";
    // Scalars show type, name and default; sections show a notice and, when they have fields, the
    // sorted sub-field list.
    if (node->type_name != "message") {
        append_styled(out, kBoldGreen, "Значение по умолчанию:");
        out += '\n';
        append_styled(out, kDim, qel_api_utils::ascii_lower(node->type_name));
        out += ' ';
        append_styled(out, kCyan, node->name);
        out += " = ";
        out += *value;
        out += '\n';
    } else {
        append_styled(out, kBoldGreen, "Значение по умолчанию: ");
        out += "\nОтсутствует... Выбрано поле сообщения. Пожалуйста, обратитесь к информации отдельных полей\n";
        if (!node->children.empty()) append_sub_fields(*node, out);
    }
    // Only a leaf gets a TOML line; a section with no sub-fields is a leaf here too, so its line
    // carries the JSON form of its default.
    if (node->children.empty()) append_toml_hint(segments, *value, out);
    return qel_api_utils::ok_result();
}

}  // namespace qel_api_cli::commands::config::info
