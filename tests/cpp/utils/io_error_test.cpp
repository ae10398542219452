/*
 * Checks that os_error_text gives the system's message followed by the errno in parentheses, and
 * that IoError::from_errno pairs that same text with a kind, using Other for errnos without a kind
 * of their own.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include <string>

#include "utils/io_error.hpp"

using qel_api_utils::IoError;
using qel_api_utils::IoErrorKind;
using qel_api_utils::os_error_text;

TEST(OsErrorText, SystemTextThenTheNumber) {
    struct Row {
        int err;
        const char* text;
        IoErrorKind kind;
    } rows[] = {
        {ENOENT, "No such file or directory (os error 2)", IoErrorKind::NotFound},
        {EAGAIN, "Resource temporarily unavailable (os error 11)", IoErrorKind::WouldBlock},
        {EADDRINUSE, "Address already in use (os error 98)", IoErrorKind::AddrInUse},
        {EMFILE, "Too many open files (os error 24)", IoErrorKind::Other},
        {4242, "Unknown error 4242 (os error 4242)", IoErrorKind::Other},
    };
    // The expected texts assume Linux errno numbers and glibc's strerror wording, which for an
    // unassigned number such as 4242 is "Unknown error 4242".
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(os_error_text(row.err), row.text);
        EXPECT_EQ(IoError::from_errno(row.err), (IoError{row.kind, row.text}));
    }
}
