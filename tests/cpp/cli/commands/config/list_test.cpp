/*
 * Checks the tree that the config list command prints. TreeLines runs the whole command through
 * config::execute and compares the first and last lines of its output with expected lines.
 * FirstLineIsAlwaysConfig calls write_tree directly on a node with one child. The expected lines
 * come from listed, which joins an indent prefix, a branch glyph and a cyan-coloured name.
 * lines_of splits the output so that the checks compare whole lines.
 */
#include "cli/commands/config/list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands/config/execute.hpp"
#include "cli/descriptor.hpp"

namespace {

using qel_api_cli::ConfigCommand;
namespace config = qel_api_cli::commands::config;

// Colour codes by name, so expected texts read like the screen.
const std::string CYAN = "\x1b[36m";
const std::string END = "\x1b[39m";

// Splits on '\n' and drops the separators, so "a\nb\n" gives {"a", "b"} with no empty last entry.
// The loop relies on the text ending in '\n', which the caller asserts first.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string listed(const std::string& prefix, const char* branch, const std::string& name) {
    return prefix + branch + CYAN + name + END;
}

TEST(ConfigList, TreeLines) {
    std::string out;
    ASSERT_TRUE(config::execute(ConfigCommand{ConfigCommand::List{}}, out).ok());
    ASSERT_EQ(out.back(), '\n');
    const auto lines = lines_of(out);
    // 108 is the "config" heading plus the 107 nodes that count_below finds under the root of the
    // built-in schema.
    ASSERT_EQ(lines.size(), 108u);

    const std::vector<std::string> head{
        CYAN + "config" + END,
        listed("", "├──", "project"),
        listed("│  ", "├──", "name"),
        listed("│  ", "├──", "description"),
        listed("│  ", "├──", "readme"),
        listed("│  ", "└──", "edition"),
        listed("", "├──", "logger"),
        listed("│  ", "├──", "log_level"),
    };
    const std::vector<std::string> tail{
        listed("│        ", "└──", "max_linear_speed"),
        listed("", "└──", "vision"),
        listed("   ", "├──", "aruco"),
        listed("   │  ", "├──", "dict"),
        listed("   │  ", "└──", "size"),
        listed("   ", "├──", "blob"),
        listed("   │  ", "├──", "min_area"),
        listed("   │  ", "├──", "max_blob_count"),
        listed("   │  ", "└──", "color"),
        listed("   │     ", "├──", "name"),
        listed("   │     ", "├──", "upper"),
        listed("   │     ", "└──", "lower"),
        listed("   ", "└──", "camera"),
        listed("      ", "└──", "url"),
    };
    // Only the head and tail are pinned, so the middle sections can grow without breaking these
    // checks, though the line count above still has to change.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
    EXPECT_EQ(std::vector<std::string>(lines.end() - tail.size(), lines.end()), tail);
}

TEST(ConfigList, FirstLineIsAlwaysConfig) {
    const qel_api_cli::ConfigNode node{"Other", "message", "", {{"a", "Int32", "", {}}}};
    std::string out;
    // With depth 1 and an empty prefix, the heading is written as "config" and not as the node's
    // own name "Other". With depth 2 and prefix "ab", no heading is written and each child line
    // starts with the prefix.
    config::list::write_tree(node, 1, {}, out);
    EXPECT_EQ(out, CYAN + "config" + END + "\n└──" + CYAN + "a" + END + "\n");
    out.clear();
    config::list::write_tree(node, 2, "ab", out);
    EXPECT_EQ(out, "ab└──" + CYAN + "a" + END + "\n");
}

}  // namespace
