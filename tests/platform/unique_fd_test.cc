/*
 * Real pipe descriptors are handed to UniqueFd objects, and fcntl then tells whether the system
 * still has them open, so the tests see the actual close and not only the stored number.
 */
#include "platform/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace qx::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesItsDescriptorOnceWhereverItMoves) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd write_end(ends[1]);
  {
    UniqueFd first(ends[0]);
    UniqueFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), ends[0]);
    UniqueFd third(-1);
    third = std::move(second);
    EXPECT_TRUE(is_open(ends[0]));
  }
  // Only third owned the descriptor at the end of the block; first and second had been set to -1
  // by the moves.
  EXPECT_FALSE(is_open(ends[0]));
  UniqueFd replaced(::dup(write_end.get()));
  const int dup_fd = replaced.get();
  ASSERT_GE(dup_fd, 0);
  replaced = UniqueFd(-1);  // a move assignment closes what it held
  EXPECT_FALSE(is_open(dup_fd));
  EXPECT_TRUE(is_open(ends[1]));
}

TEST(UniqueFd, CloseReportsTheSystemsReasonAndGivesTheDescriptorUp) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  EXPECT_TRUE(read_end.close().has_value());
  EXPECT_EQ(read_end.get(), -1);
  EXPECT_FALSE(is_open(ends[0]));

  UniqueFd write_end(ends[1]);
  // The later close therefore fails with EBADF, yet the object must still drop to -1, or its
  // destructor could close a reused number.
  ASSERT_EQ(::close(ends[1]), 0);  // closed behind its back
  auto closed = write_end.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), EBADF);
  EXPECT_EQ(write_end.get(), -1);
}

}  // namespace
}  // namespace qx::platform
