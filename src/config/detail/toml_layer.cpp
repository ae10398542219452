/*
 * Turns config.toml text into the Value tree and tags every value with the File layer.
 * read_toml_file loads the bytes, and parse_toml runs toml++ and then the Converter, which walks
 * the parsed nodes recursively. Tables and arrays map to their Value kinds, and strings, integers,
 * floats and booleans map to scalars. Dates and times become a one-entry table holding their
 * printed text. Parse errors and conversion failures both come back as Internal errors whose text
 * ends with the file's path.
 */
#include "config/detail/toml_layer.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "utils/io_error.hpp"

namespace qel_api_config::detail {

namespace {

using qel_api_utils::Error;
using qel_api_utils::Result;

constexpr Layer kLayer = Layer::File;

// Dates and times have no kind of their own in the tree: they arrive as a
// one-entry table under a key no field name can equal, so a record reader
// sees a map where it wanted a text.
constexpr const char* kDatetimeKey = "$datetime";

// Dotted table headers can nest far deeper than toml++'s limit for inline
// values; the conversion and everything after it recurse, so stop early.
constexpr int kMaxDepth = 256;

// For example, path config.toml gives " in config.toml TOML file", the suffix every error text
// here ends with.
std::string in_file(const std::string& path) { return " in " + path + " TOML file"; }

// The value is printed with its type's stream output, and that text is stored under kDatetimeKey.
template <class T>
Value datetime(const T& value) {
    std::ostringstream text;
    text << value;
    Value table = Value::of_table(kLayer);
    table.table.emplace(kDatetimeKey, Value::of_text(text.str(), kLayer));
    return table;
}

struct Converter {
    const std::string& path;
    std::string failure;

    // The root has depth 0, so the deepest accepted node has depth 256. A node at depth 257 fails,
    // and its start line and column go into the message.
    bool too_deep(int depth, const toml::node& node) {
        if (depth <= kMaxDepth) return false;
        const auto& at = node.source().begin;
        failure = fmt::format("tables nested deeper than {} levels at line {}, column {}{}", kMaxDepth, at.line,
                              at.column, in_file(path));
        return true;
    }

    // Returns false only when the tree is too deep, with failure set. out may then be partly
    // filled, but parse_toml discards it.
    bool convert(const toml::node& node, int depth, Value& out) {
        if (too_deep(depth, node)) return false;
        if (const auto* table = node.as_table()) {
            out = Value::of_table(kLayer);
            for (const auto& [key, child] : *table) {
                Value v;
                if (!convert(child, depth + 1, v)) return false;
                // Keys are copied out of toml++'s key storage into owned strings. toml++ rejects
                // duplicate keys at parse time, so each emplace inserts.
                out.table.emplace(std::string(key.str()), std::move(v));
            }
            return true;
        }
        if (const auto* array = node.as_array()) {
            out = Value::of_array(kLayer);
            out.array.reserve(array->size());
            for (const auto& child : *array) {
                Value v;
                if (!convert(child, depth + 1, v)) return false;
                out.array.push_back(std::move(v));
            }
            return true;
        }
        if (const auto* s = node.as_string()) {
            out = Value::of_text(s->get(), kLayer);
        } else if (const auto* i = node.as_integer()) {
            // TOML integers are 64-bit and TOML floats are double, and both keep that width here.
            out = Value::of_int(i->get(), kLayer);
        } else if (const auto* f = node.as_floating_point()) {
            out = Value::of_double(f->get(), kLayer);
        } else if (const auto* b = node.as_boolean()) {
            out = Value::of_bool(b->get(), kLayer);
        } else if (const auto* d = node.as_date()) {
            out = datetime(d->get());
        } else if (const auto* t = node.as_time()) {
            out = datetime(t->get());
        } else if (const auto* dt = node.as_date_time()) {
            out = datetime(dt->get());
        }
        return true;
    }
};

}  // namespace

Result<Value> parse_toml(std::string_view document, const std::string& path) {
    toml::table root;
    try {
        // The catch relies on toml++ throwing parse_error on bad input. The error's source region
        // gives the reported line and column.
        root = toml::parse(document, path);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return Error::internal(fmt::format("{} at line {}, column {}{}", e.description(), at.line, at.column,
                                           in_file(path)));
    }
    Converter converter{path, {}};
    Value out;
    // A conversion failure discards the partial tree and returns only the converter's message.
    if (!converter.convert(root, 0, out)) return Error::internal(std::move(converter.failure));
    return out;
}

Result<Value> read_toml_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
    auto os_error = [&](int err) {
        return Error::internal(qel_api_utils::os_error_text(err) + in_file(shown));
    };
    // The unique_ptr closes the file on every return path. Binary mode passes the bytes to the
    // parser unaltered.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(shown.c_str(), "rb"), &std::fclose);
    if (!file) return os_error(errno);
    std::string document;
    char buffer[8192];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) document.append(buffer, n);
    // fread returning 0 means either end of file or an error, and ferror tells the two apart. EIO
    // is used when errno was not set, so the message always carries a system text.
    if (std::ferror(file.get())) return os_error(errno != 0 ? errno : EIO);
    return parse_toml(document, shown);
}

}  // namespace qel_api_config::detail
