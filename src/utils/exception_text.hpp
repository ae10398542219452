#pragma once
// The text of a caught exception, for the one log line or error that reports
// it where it leaves a thread, a reaction or a completion.

#include <exception>
#include <string>

namespace qel_api_utils {

// what() of a std::exception, "unknown exception" for anything else.
// `failure` must not be null.
std::string exception_text(const std::exception_ptr& failure);

}  // namespace qel_api_utils
