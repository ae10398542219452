/*
 * Draws the tree recursively: each child gets one line under the accumulated prefix, and a child
 * that has children recurses with that prefix extended.
 */
#include "cli/commands/config/list.hpp"

#include "cli/style.hpp"

namespace qel_api_cli::commands::config::list {

void write_tree(const ConfigNode& node, std::uint8_t depth, std::string prefix, std::string& out) {
    if (depth == 1) {
        append_styled(out, kCyan, "config");
        out += '\n';
    }
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        const ConfigNode& child = node.children[i];
        const bool last = i + 1 == node.children.size();
        out += prefix;
        out += last ? "└──" : "├──";
        append_styled(out, kCyan, child.name);
        out += '\n';
        if (!child.children.empty()) {
            // Below a last child the column stays blank; otherwise a vertical bar continues the
            // parent's branch for the lines beneath.
            write_tree(child, static_cast<std::uint8_t>(depth + 1), prefix + (last ? "   " : "│  "), out);
        }
    }
}

}  // namespace qel_api_cli::commands::config::list
