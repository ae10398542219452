/*
 * Turns a stored exception into text by rethrowing it, catching std::exception first and anything
 * else second.
 */
#include "utils/exception_text.hpp"

#include <cassert>

namespace qel_api_utils {

std::string exception_text(const std::exception_ptr& failure) {
    assert(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace qel_api_utils
