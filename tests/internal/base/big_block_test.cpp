#include "internal/base/big_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <new>
#include <string>

// This test program routes its large allocations as lumquist does.
#include "internal/base/big_new.h"

namespace {

using dq::big::Fill;

constexpr std::size_t kMiB = std::size_t(1) << 20;

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % dq::big::kAlign == 0; }

TEST(BigBlock, GivesAlignedWritableBlocksAndReusesThemWhenFreed) {
  const dq::big::Usage before = dq::big::usage();
  void* a = dq::big::allocate(5 * kMiB);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(aligned(a));
  std::memset(a, 0xAB, 5 * kMiB);
  EXPECT_GE(dq::big::usage().used, before.used + 5 * kMiB);

  ASSERT_TRUE(dq::big::release(a));
  EXPECT_EQ(dq::big::usage().used, before.used);
  EXPECT_GE(dq::big::usage().kept, 5 * kMiB);
  // Freed once: a second release is no release of ours.
  EXPECT_FALSE(dq::big::release(a));

  // A request of about the same size takes the kept block, its bytes as
  // they were left; one of the other fill gets a fresh block, zero-filled.
  void* b = dq::big::allocate(4 * kMiB + 1);
  EXPECT_EQ(b, a);
  EXPECT_EQ(static_cast<unsigned char*>(b)[4 * kMiB], 0xAB);
  ASSERT_TRUE(dq::big::release(b));
  void* c = dq::big::allocate(4 * kMiB + 1, Fill::BothEnds);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(aligned(c));
  EXPECT_EQ(static_cast<unsigned char*>(c)[4 * kMiB], 0);
  EXPECT_TRUE(dq::big::release(c));
}

TEST(BigBlock, NeverKeepsMoreThanWasInUse) {
  void* small = dq::big::allocate(3 * kMiB);
  ASSERT_NE(small, nullptr);
  ASSERT_TRUE(dq::big::release(small));
  ASSERT_GE(dq::big::usage().kept, 3 * kMiB);
  // Far larger than anything kept: the kept blocks go before it is mapped.
  void* large = dq::big::allocate(20 * kMiB);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(dq::big::usage().kept, 0u);
  // Much smaller than what is kept: not the large block, whose pages would
  // mostly lie unused, but a fresh one.
  std::memset(large, 0xCD, 20 * kMiB);
  ASSERT_TRUE(dq::big::release(large));
  void* other = dq::big::allocate(3 * kMiB);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(other)[0], 0);
  EXPECT_TRUE(dq::big::release(other));

  // What is kept stays bounded however much is freed.
  void* blocks[12];
  for (void*& p : blocks) {
    p = dq::big::allocate(10 * kMiB);
    ASSERT_NE(p, nullptr);
  }
  for (void* p : blocks) EXPECT_TRUE(dq::big::release(p));
  EXPECT_LE(dq::big::usage().kept, 64 * kMiB);
}

TEST(BigBlock, TellsItsBlocksFromOtherPointers) {
  void* block = dq::big::allocate(6 * kMiB);
  ASSERT_NE(block, nullptr);
  void* heap = std::malloc(64);
  const struct {
    const char* what;
    void* p;
  } others[] = {
      {"null", nullptr},
      {"malloc's", heap},
      {"inside a block, on a boundary", static_cast<char*>(block) + dq::big::kAlign},
  };
  for (const auto& o : others) EXPECT_FALSE(dq::big::release(o.p)) << o.what;
  std::free(heap);
  EXPECT_TRUE(dq::big::release(block));

  EXPECT_EQ(dq::big::allocate(0), nullptr);
  EXPECT_EQ(dq::big::allocate(SIZE_MAX), nullptr);
}

#if DQ_BIG_NEW

TEST(BigNew, SendsLargeAllocationsToBlocksAndSmallOnesToMalloc) {
  const std::size_t used = dq::big::usage().used;
  {
    std::string s;
    s.reserve(8 * kMiB);
    EXPECT_TRUE(aligned(s.data()));
    const std::size_t withString = dq::big::usage().used;
    EXPECT_GE(withString, used + 8 * kMiB);
    std::string small(1000, 'x');
    std::string belowBlocks(dq::big::kMin - 100, 'x');
    EXPECT_EQ(dq::big::usage().used, withString);
  }
  EXPECT_EQ(dq::big::usage().used, used);

  // An arena's large blocks come here too, and all go back with it.
  {
    std::pmr::monotonic_buffer_resource arena(16 * 1024);
    for (int i = 0; i < 40; ++i) std::memset(arena.allocate(256 * 1024, 16), 1, 256 * 1024);
    EXPECT_GT(dq::big::usage().used, used);
  }
  EXPECT_EQ(dq::big::usage().used, used);
}

TEST(BigNew, FailsAsOperatorNewDoes) {
  EXPECT_THROW((void)::operator new(SIZE_MAX / 4), std::bad_alloc);
  EXPECT_THROW((void)::operator new(SIZE_MAX / 4, std::align_val_t(64)), std::bad_alloc);
  EXPECT_EQ(::operator new(SIZE_MAX / 4, std::nothrow), nullptr);
  void* aligned64 = ::operator new(100, std::align_val_t(64));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned64) % 64, 0u);
  ::operator delete(aligned64, std::align_val_t(64));
}

#endif

}  // namespace
