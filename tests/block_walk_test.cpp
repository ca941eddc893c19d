// The block walk the three links share: the blocks it asks for and the progress it reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "linkbase/BlockWalk.h"

namespace {

using devlink::BlockOutcome;
using devlink::BlockProgress;

class WalkProgressLog : public CProgressWnd {
public:
    void SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        EXPECT_EQ(message, WM_DX_PROGRESS);
        EXPECT_EQ(lParam, 0);
        values.push_back(static_cast<int32_t>(static_cast<intptr_t>(wParam)));
    }
    std::vector<int32_t> values;
};

struct Block {
    uint32_t index;
    uint32_t at;
    uint32_t length;
    bool operator==(const Block&) const = default;
};

struct Walk {
    std::vector<Block> blocks;
    std::vector<int32_t> progress;
    BlockOutcome outcome = BlockOutcome::kTaken;
};

// Walks `length` in blocks of `blockSize`; the block numbered `endAt` ends as `end`.
Walk WalkWith(BlockProgress rule, uint32_t length, uint32_t blockSize, uint32_t endAt = UINT32_MAX,
              BlockOutcome end = BlockOutcome::kTaken) {
    Walk walk;
    WalkProgressLog log;
    walk.outcome = devlink::WalkBlocks(length, blockSize, rule, &log,
                                       [&](uint32_t index, uint32_t at, uint32_t blockLength) {
                                           walk.blocks.push_back({index, at, blockLength});
                                           return index == endAt ? end : BlockOutcome::kTaken;
                                       });
    walk.progress = log.values;
    return walk;
}

TEST(BlockWalk, ProgressOfEachRule) {
    struct Case {
        BlockProgress rule;
        uint32_t length;
        uint32_t blockSize;
        std::vector<int32_t> progress;
    } cases[] = {
        // The serial link and the network read: by the block size, then 100.
        {BlockProgress::kByBlockSize, 1500, 1024, {69, 137, 100}},
        {BlockProgress::kByBlockSize, 1024, 1024, {101, 100}},
        {BlockProgress::kByBlockSize, 0, 1024, {100}},
        // The USB disk: a short last chunk counts at its own size.
        {BlockProgress::kByBlockLength, 2500, 1024, {41, 82, 55, 100}},
        {BlockProgress::kByBlockLength, 1024, 1024, {101, 100}},
        {BlockProgress::kByBlockLength, 100, 1024, {101, 100}},
        {BlockProgress::kByBlockLength, 3072, 1024, {34, 67, 101, 100}},
        {BlockProgress::kByBlockLength, 0, 1024, {100}},
        // The network write: 100 once less than a block is left, nothing at the end.
        {BlockProgress::kFullWhenLessThanABlockLeft, 2500, 1024, {41, 100, 100}},
        {BlockProgress::kFullWhenLessThanABlockLeft, 3072, 1024, {34, 67, 100}},
        {BlockProgress::kFullWhenLessThanABlockLeft, 100, 1024, {100}},
        {BlockProgress::kFullWhenLessThanABlockLeft, 0, 1024, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(c.rule) << ": " << c.length << " in " << c.blockSize);
        const Walk walk = WalkWith(c.rule, c.length, c.blockSize);
        EXPECT_EQ(walk.outcome, BlockOutcome::kTaken);
        EXPECT_EQ(walk.progress, c.progress);
    }
}

TEST(BlockWalk, BlocksCoverTheLengthInOrder) {
    const Walk walk = WalkWith(BlockProgress::kByBlockSize, 2500, 1024);
    EXPECT_EQ(walk.blocks, (std::vector<Block>{{0, 0, 1024}, {1, 1024, 1024}, {2, 2048, 452}}));
    // The largest length there is, in blocks as large: no offset wraps.
    const Walk large = WalkWith(BlockProgress::kByBlockSize, INT32_MAX, INT32_MAX);
    EXPECT_EQ(large.blocks, (std::vector<Block>{{0, 0, INT32_MAX}}));
    EXPECT_EQ(large.progress, (std::vector<int32_t>{101, 100}));
}

TEST(BlockWalk, AnEndedBlockEndsTheWalkWithoutFurtherProgress) {
    for (const BlockOutcome end : {BlockOutcome::kRefused, BlockOutcome::kFailed}) {
        for (const BlockProgress rule : {BlockProgress::kByBlockSize, BlockProgress::kByBlockLength,
                                         BlockProgress::kFullWhenLessThanABlockLeft}) {
            SCOPED_TRACE(testing::Message()
                         << static_cast<int>(end) << " " << static_cast<int>(rule));
            const Walk walk = WalkWith(rule, 3000, 1024, 1, end);
            EXPECT_EQ(walk.outcome, end);
            EXPECT_EQ(walk.blocks.size(), 2U);
            // Only the first block's progress: the closing 100 is not sent.
            EXPECT_EQ(walk.progress, (std::vector<int32_t>{35}));
            const Walk first = WalkWith(rule, 3000, 1024, 0, end);
            EXPECT_EQ(first.blocks.size(), 1U);
            EXPECT_TRUE(first.progress.empty());
        }
    }
}

TEST(BlockWalk, WithoutAWindowNothingIsSent) {
    uint32_t blocks = 0;
    EXPECT_EQ(devlink::WalkBlocks(5000, 1024, BlockProgress::kByBlockSize, nullptr,
                                  [&](uint32_t, uint32_t, uint32_t) {
                                      ++blocks;
                                      return BlockOutcome::kTaken;
                                  }),
              BlockOutcome::kTaken);
    EXPECT_EQ(blocks, 5U);
}

}  // namespace
