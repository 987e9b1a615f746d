// The spare blocks kept between users of large write blocks: which block a taker gets, and what
// the bound and the block limit keep when blocks come back.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "engine/base/kdbcommon_slab.h"

using namespace kdb;

namespace {

TKDBSpareBlocks::TBlock MakeBlock(size_t Size) {
  return {std::make_unique<uint8_t[]>(Size), Size};
}

}  // namespace

TEST(SpareBlocks, HandsOutTheLargestKeptBlockOnlyWhenItIsLargeEnough) {
  TKDBSpareBlocks spares(1000);
  EXPECT_EQ(spares.Take(1).Bytes, nullptr);
  TKDBSpareBlocks::TBlock small = MakeBlock(100);
  TKDBSpareBlocks::TBlock large = MakeBlock(300);
  const uint8_t* largeBytes = large.Bytes.get();
  spares.Give(std::move(large));
  spares.Give(std::move(small));
  EXPECT_EQ(spares.ReadKeptBytes(), 400u);
  // Too large for any kept block: nothing is taken.
  EXPECT_EQ(spares.Take(301).Bytes, nullptr);
  EXPECT_EQ(spares.ReadKeptBytes(), 400u);
  TKDBSpareBlocks::TBlock taken = spares.Take(150);
  EXPECT_EQ(taken.Bytes.get(), largeBytes);
  EXPECT_EQ(taken.Size, 300u);
  EXPECT_EQ(spares.ReadKeptBytes(), 100u);
  // An empty block is not kept.
  spares.Give({});
  EXPECT_EQ(spares.ReadKeptBytes(), 100u);
}

TEST(SpareBlocks, BoundAndBlockLimitPushOutSmallerBlocksFirst) {
  TKDBSpareBlocks spares(1000);
  // Larger than the whole bound: freed at once.
  spares.Give(MakeBlock(1001));
  EXPECT_EQ(spares.ReadKeptBytes(), 0u);
  spares.Give(MakeBlock(400));
  spares.Give(MakeBlock(500));
  // Past the bound: the smaller kept block goes to make room for a larger one ...
  spares.Give(MakeBlock(450));
  EXPECT_EQ(spares.ReadKeptBytes(), 950u);
  // ... but a block no larger than every kept one that would pass the bound is freed instead.
  spares.Give(MakeBlock(100));
  EXPECT_EQ(spares.ReadKeptBytes(), 950u);
  EXPECT_EQ(spares.Take(0).Size, 500u);
  EXPECT_EQ(spares.Take(0).Size, 450u);
  EXPECT_EQ(spares.ReadKeptBytes(), 0u);

  // At most MaxKeptBlocks blocks, whatever their bytes.
  for (size_t index = 0; index < TKDBSpareBlocks::MaxKeptBlocks; ++index) spares.Give(MakeBlock(10 + index));
  spares.Give(MakeBlock(5));
  spares.Give(MakeBlock(50));
  size_t kept = 0;
  size_t previous = SIZE_MAX;
  for (TKDBSpareBlocks::TBlock block = spares.Take(0); block.Bytes != nullptr; block = spares.Take(0)) {
    EXPECT_LT(block.Size, previous);
    previous = block.Size;
    ++kept;
  }
  EXPECT_EQ(kept, TKDBSpareBlocks::MaxKeptBlocks);
  EXPECT_EQ(previous, 11u);  // the 10 went for the 50, the 5 was freed
}
