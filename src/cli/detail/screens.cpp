/*
 * Renders the parser's texts into strings. A Painter accumulates text and emits style sequences
 * only when colour is on; help_screen and error_report both write the usage line through
 * append_usage, and help_screen lays out its Commands, Arguments and Options lists as Entry rows
 * aligned by append_section. version_line needs no colour and joins the program name with
 * kVersion.
 */
#include "cli/detail/screens.hpp"

#include <algorithm>

#include "cli/style.hpp"

namespace qel_api_cli::detail {

namespace {

// Text with styles that are written only when colour is on.
class Painter {
public:
    explicit Painter(bool colour) : colour_(colour) {}

    Painter& plain(std::string_view text) {
        out_ += text;
        return *this;
    }
    Painter& styled(Style style, std::string_view text) {
        if (colour_) {
            append_styled(out_, style, text);
        } else {
            out_ += text;
        }
        return *this;
    }
    std::string take() { return std::move(out_); }

private:
    bool colour_;
    std::string out_;
};

// One line of a Commands, Arguments or Options list: the names (styled
// pieces, joined plainly) and the help text.
struct Entry {
    std::vector<std::pair<Style, std::string_view>> names;
    std::string_view separator;  // between the names
    std::string_view help;

    // Width counts names and separators, e.g. "-h" and "--help" joined by ", " give 2 + 6 + 2 =
    // 10; style sequences are excluded, so alignment holds with colour on or off.
    std::size_t width() const {
        std::size_t w = 0;
        for (const auto& name : names) w += name.second.size();
        return w + (names.empty() ? 0 : (names.size() - 1) * separator.size());
    }
};

void append_section(Painter& p, std::string_view heading, const std::vector<Entry>& entries) {
    std::size_t width = 0;
    // The widest entry sets the help column, and each row pads to it plus two blanks: with "-h,
    // --help" (10) and "-V, --version" (13), the first gets 5 blanks and the second 2.
    for (const Entry& e : entries) width = std::max(width, e.width());
    p.plain("\n").styled(kHeading, heading).plain("\n");
    for (const Entry& e : entries) {
        p.plain("  ");
        for (std::size_t i = 0; i < e.names.size(); ++i) {
            if (i != 0) p.plain(e.separator);
            p.styled(e.names[i].first, e.names[i].second);
        }
        // An entry without help gets no padding, so the <FIELD> argument line ends right after its
        // name.
        if (!e.help.empty()) p.plain(std::string(width - e.width() + 2, ' ')).plain(e.help);
        p.plain("\n");
    }
}

void append_usage(Painter& p, const CommandPath& path, const CommandNode& node) {
    std::string literal;
    // The path words joined by spaces, e.g. "qel-api config info", form the literal part of the
    // usage line.
    for (const std::string_view word : path) {
        if (!literal.empty()) literal += ' ';
        literal += word;
    }
    p.styled(kHeading, "Usage:").plain(" ").styled(kLiteral, literal);
    if (!node.subcommands.empty()) p.plain(" ").styled(kPlaceholder, "<COMMAND>");
    if (node.positional == Positional::Field) p.plain(" ").styled(kPlaceholder, "<FIELD>");
    if (node.positional == Positional::Commands) p.plain(" ").styled(kPlaceholder, "[COMMAND]...");
    p.plain("\n");
}

}  // namespace

std::string help_screen(const CommandPath& path, const CommandNode& node, bool colour) {
    Painter p(colour);
    p.plain(node.about).plain("\n\n");
    append_usage(p, path, node);

    if (!node.subcommands.empty()) {
        std::vector<Entry> commands;
        for (const CommandNode* sub : node.subcommands) commands.push_back({{{kLiteral, sub->name}}, "", sub->about});
        append_section(p, "Commands:", commands);
    }
    if (node.positional == Positional::Field) {
        append_section(p, "Arguments:", {{{{kPlaceholder, "<FIELD>"}}, "", ""}});
    } else if (node.positional == Positional::Commands) {
        append_section(p, "Arguments:", {{{{kPlaceholder, "[COMMAND]..."}}, "", "Print help for the subcommand(s)"}});
    }
    std::vector<Entry> options{{{{kLiteral, "-h"}, {kLiteral, "--help"}}, ", ", "Print help"}};
    // Only the root has has_version set, so only its screen lists -V.
    if (node.has_version) options.push_back({{{kLiteral, "-V"}, {kLiteral, "--version"}}, ", ", "Print version"});
    append_section(p, "Options:", options);

    // Only the root's node carries after_help text.
    if (!node.after_help.empty()) p.plain("\n").plain(node.after_help);
    return p.take();
}

std::string version_line(std::string_view program) {
    std::string line(program);
    line += ' ';
    line += kVersion;
    line += '\n';
    return line;
}

std::string error_report(const CommandPath& path, const CommandNode& node, std::span<const MessagePiece> message,
                         bool colour) {
    // Indexed by MessagePiece::Kind; Plain maps to an empty style, so plain pieces come out as
    // bare text even with colour on.
    static constexpr Style kStyles[] = {{"", ""}, kInvalid, kLiteral, kPlaceholder};
    Painter p(colour);
    p.styled(kErrorLabel, "error:").plain(" ");
    for (const MessagePiece& piece : message) p.styled(kStyles[piece.kind], piece.text);
    p.plain("\n\n");
    append_usage(p, path, node);
    p.plain("\nFor more information, try '").styled(kLiteral, "--help").plain("'.\n");
    return p.take();
}

}  // namespace qel_api_cli::detail
