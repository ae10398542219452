/*
 * Writes all 257 zero bytes of the resync run, passing on the stop descriptor and the socket flag.
 */
#include "msp/detail/resync.hpp"

#include "msp/detail/fd_io.hpp"

namespace qel_api_msp::detail {

qel_api_utils::IoResult<void> write_resync(int fd, int stop_fd, bool socket) {
    return write_all(fd, stop_fd, kResyncRun, socket);
}

}  // namespace qel_api_msp::detail
