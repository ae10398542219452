// Kept apart from every file that includes <termios.h>: <asm/termbits.h>
// redefines the same names.
#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

#include "msp/detail/fd_io.hpp"

namespace qel_api_msp::detail {

qel_api_utils::IoResult<void> set_custom_baud(int fd, std::uint32_t baud_rate) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return qel_api_utils::IoError::from_errno(errno);
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = baud_rate;
    tio.c_ospeed = baud_rate;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return qel_api_utils::IoError::from_errno(errno);
    return {};
}

}  // namespace qel_api_msp::detail
