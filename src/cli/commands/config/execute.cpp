/*
 * Builds the schema tree from the embedded descriptor set, then hands the parsed config command to
 * its writer: List draws the whole tree, any other alternative describes one field through info.
 */
#include "cli/commands/config/execute.hpp"

#include <type_traits>

#include "cli/commands/config/info.hpp"
#include "cli/commands/config/list.hpp"
#include "cli/descriptor.hpp"

namespace qel_api_cli::commands::config {

qel_api_utils::Result<void> execute(const ConfigCommand& command, std::string& out) {
    // A failed build returns its error before anything is appended to out.
    QEL_TRY(root, ConfigDescriptor::build());
    return std::visit(
        [&](const auto& c) -> qel_api_utils::Result<void> {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ConfigCommand::List>) {
                list::write_tree(*root, 1, {}, out);
                return qel_api_utils::ok_result();
            } else {
                return info::execute(*root, c.field, out);
            }
        },
        command.command);
}

}  // namespace qel_api_cli::commands::config
