#pragma once
// Where the utility's words come from when the caller has none to give: the
// process's own argument vector, less the leading words that name existing
// file-system entries (the interpreter and the script it runs).

#include <string>
#include <vector>

namespace qel_api_cli {

// The process's arguments as the operating system passed them, the program
// first; bytes as they are.
std::vector<std::string> process_arguments();

// Drops arguments from the front while each names an existing entry (links
// followed, so a dangling one stops the dropping), then puts "qel-api" in
// front of the rest.
std::vector<std::string> skip_leading_path_args(std::vector<std::string> args);

}  // namespace qel_api_cli
