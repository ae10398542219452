#pragma once
// The layered configuration as one tree of values. The defaults layer (a
// built-in Config written out) and the file layer (config.toml) are both
// turned into this tree, merged, and the records are read from the result.
//
// Each value remembers the layer that supplied it, so a read failure can
// name it. Integers keep their signedness and floats their width, because the
// failure texts show a value as it was held ("signed int `-1`").

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qel_api_config {

enum class Layer : std::uint8_t { Defaults, File };

struct Value {
    enum class Kind : std::uint8_t { Empty, Text, Bool, Int, Float, Table, Array };

    // std::string orders keys by unsigned byte value, which is the order in
    // which the readers visit a table's entries.
    using Table = std::map<std::string, Value>;
    using Array = std::vector<Value>;

    Kind kind = Kind::Empty;
    Layer layer = Layer::Defaults;
    // Int: the integer came from an unsigned field. Float: it came from a
    // 32-bit field (the double holds that float exactly).
    bool narrow = false;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0.0;
    std::string text;
    Table table;
    Array array;

    static Value empty(Layer l) { return with(Kind::Empty, l); }
    static Value of_text(std::string t, Layer l) {
        Value v = with(Kind::Text, l);
        v.text = std::move(t);
        return v;
    }
    static Value of_bool(bool b, Layer l) {
        Value v = with(Kind::Bool, l);
        v.boolean = b;
        return v;
    }
    static Value of_int(std::int64_t i, Layer l) {
        Value v = with(Kind::Int, l);
        v.integer = i;
        return v;
    }
    static Value of_uint(std::uint32_t i, Layer l) {
        Value v = of_int(i, l);
        v.narrow = true;
        return v;
    }
    static Value of_double(double d, Layer l) {
        Value v = with(Kind::Float, l);
        v.number = d;
        return v;
    }
    static Value of_float(float f, Layer l) {
        Value v = of_double(f, l);
        v.narrow = true;
        return v;
    }
    static Value of_table(Layer l) { return with(Kind::Table, l); }
    static Value of_array(Layer l) { return with(Kind::Array, l); }

    bool is(Kind k) const { return kind == k; }

private:
    static Value with(Kind k, Layer l) {
        Value v;
        v.kind = k;
        v.layer = l;
        return v;
    }
};

// Lays `over` on `base` key by key: two tables merge recursively, anything
// else in `over` replaces the value in `base` whole (arrays included).
Value merge(Value base, Value over);

// The text a read failure shows for a value ("string \"tcp\"", "signed int
// `5`", "map", ...).
std::string found_text(const Value& value);

// A text in double quotes with backslash escapes, as failure descriptions
// and status texts show texts.
std::string quoted(std::string_view text);

}  // namespace qel_api_config
