/*
 * Merges layered value trees and renders a value as the text a read failure shows. merge recurses
 * only where both sides are tables. found_text picks its wording from the kind and, for numbers,
 * from the narrow flag, sending floats through float_text.
 */
#include "config/value.hpp"

#include <cmath>

#include <fmt/format.h>

#include "proto/status_text.hpp"

namespace qel_api_config {

Value merge(Value base, Value over) {
    // A non-table on either side means over wins whole, so an array or scalar in the file layer
    // replaces a defaults table, and the reverse.
    if (!base.is(Value::Kind::Table) || !over.is(Value::Kind::Table)) return over;
    for (auto& [key, value] : over.table) {
        auto it = base.table.find(key);
        if (it == base.table.end()) {
            base.table.emplace(key, std::move(value));
        } else {
            it->second = merge(std::move(it->second), std::move(value));
        }
    }
    return base;
}

namespace {

std::string float_text(const Value& value) {
    if (std::isnan(value.number)) return "NaN";
    // Formatting as float gives the shortest text of the 32-bit value, so 0.1f prints as 0.1
    // rather than its longer double expansion.
    if (value.narrow) return fmt::format("{}", static_cast<float>(value.number));
    return fmt::format("{}", value.number);
}

}  // namespace

std::string found_text(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Empty: return "option";
        case Value::Kind::Text: return "string " + quoted(value.text);
        case Value::Kind::Bool: return value.boolean ? "bool true" : "bool false";
        case Value::Kind::Int:
            return fmt::format("{} int `{}`", value.narrow ? "unsigned" : "signed", value.integer);
        case Value::Kind::Float: return fmt::format("float `{}`", float_text(value));
        case Value::Kind::Table: return "map";
        case Value::Kind::Array: return "sequence";
    }
    // Reached only for a kind outside the enumerators, falling back to the Empty text.
    return "option";
}

std::string quoted(std::string_view text) { return qel_api_proto::debug_quoted(text); }

}  // namespace qel_api_config
