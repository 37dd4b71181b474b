/*
 * Checks a mapping's life from zeroed allocation through writing to release, then that both
 * failure paths keep the system's errno and message.
 */
#include "lib/mmap/mmap.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorvex::mmap {
namespace {

TEST(Mmap, AllocGivesZeroedWritableMemoryAndFreeReleasesIt) {
  auto buf = Alloc(1 << 20);
  ASSERT_TRUE(buf.ok()) << buf.error().Message();
  ASSERT_EQ(buf->size(), size_t{1} << 20);
  EXPECT_TRUE(std::all_of(buf->begin(), buf->end(), [](std::byte b) { return b == std::byte{0}; }));
  // Filling the whole span shows that it is writable up to its last byte.
  std::fill(buf->begin(), buf->end(), std::byte{0x5a});
  EXPECT_EQ((*buf)[buf->size() - 1], std::byte{0x5a});
  EXPECT_FALSE(Free(*buf));
}

TEST(Mmap, FailuresCarryTheSystemError) {
  auto zero = Alloc(0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().Message(), "mmap: failed to allocate memory for buffer: invalid argument");
  EXPECT_EQ(errors::ErrnoOf(zero.error()), EINVAL);

  // munmap refuses an address that is not page aligned.
  auto buf = Alloc(4096);
  ASSERT_TRUE(buf.ok());
  Error err = Free(buf->subspan(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mmap: failed to unmap memory: invalid argument");
  // The refused call left the mapping in place, so the original span still has to be released.
  EXPECT_FALSE(Free(*buf));
}

}  // namespace
}  // namespace zorvex::mmap
