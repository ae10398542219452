#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

#include "utils/unique_fd.hpp"

using qel_api_utils::UniqueFd;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors (the ends of a pipe).
std::pair<int, int> two_fds() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    return {fds[0], fds[1]};
}

}  // namespace

TEST(UniqueFd, DestructionAndResetCloseWhatItHolds) {
    auto [a, b] = two_fds();
    {
        UniqueFd fd(a);
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(fd.get(), a);
        fd.reset(b);  // closes a, holds b
        EXPECT_FALSE(is_open(a));
        EXPECT_TRUE(is_open(b));
        EXPECT_EQ(fd.get(), b);
    }
    EXPECT_FALSE(is_open(b));

    UniqueFd empty;
    EXPECT_FALSE(empty);
    empty.reset();  // owns nothing: closes nothing
    EXPECT_EQ(empty.get(), -1);
}

TEST(UniqueFd, ReleaseAndMovesHandTheDescriptorOver) {
    auto [a, b] = two_fds();
    int released = -1;
    {
        UniqueFd fd(a);
        released = fd.release();
        EXPECT_EQ(fd.get(), -1);
    }
    EXPECT_EQ(released, a);
    EXPECT_TRUE(is_open(a));  // the caller owns it now

    {
        UniqueFd first(a);
        UniqueFd second(std::move(first));
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(second.get(), a);

        UniqueFd third(b);
        third = std::move(second);  // closes b, takes a
        EXPECT_FALSE(is_open(b));
        EXPECT_EQ(second.get(), -1);
        EXPECT_EQ(third.get(), a);
        EXPECT_TRUE(is_open(a));
    }
    EXPECT_FALSE(is_open(a));  // closed once, by the last owner
}
