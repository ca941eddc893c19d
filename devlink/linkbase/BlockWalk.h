// The block walk of a data transfer: the bytes go in blocks, one exchange each, with a progress
// message after every block the terminal took. What the links do differently is how the figure
// of the last blocks is taken; the exchange itself is the caller's.
#pragma once

#include <algorithm>
#include <cstdint>

#include "linkbase/Progress.h"

namespace devlink {

// The block number of a packet that carries no block.
constexpr uint16_t kNoBlock = 0xFFFF;

enum class BlockProgress {
    // index × block size, and 100 once every block is in.
    kByBlockSize,
    // index × the length of the block just moved (a short last block counts at its own size),
    // and 100 once every block is in.
    kByBlockLength,
    // index × block size, but 100 as soon as less than one block is left; nothing at the end.
    kFullWhenLessThanABlockLeft,
};

enum class BlockOutcome { kFailed, kRefused, kTaken };

// A block whose exchange went through (`exchanged`) with the terminal's status flag `status`.
inline BlockOutcome OutcomeOf(bool exchanged, uint16_t status) {
    if (!exchanged) {
        return BlockOutcome::kFailed;
    }
    return status == 0 ? BlockOutcome::kRefused : BlockOutcome::kTaken;
}

// The figure after `index` blocks, the last of `blockLength` bytes, `done` of `length` moved.
inline int32_t BlockProgressFigure(BlockProgress rule, uint32_t index, uint32_t blockLength,
                                   uint32_t blockSize, uint32_t done, uint32_t length) {
    switch (rule) {
        case BlockProgress::kByBlockLength:
            return ChunkProgress(index, blockLength, length);
        case BlockProgress::kFullWhenLessThanABlockLeft:
            return length - done < blockSize ? 100 : ChunkProgress(index, blockSize, length);
        case BlockProgress::kByBlockSize:
        default:
            return ChunkProgress(index, blockSize, length);
    }
}

// Moves `length` bytes in blocks of `blockSize` (nonzero): `move(index, offset, blockLength)`
// exchanges one block and says how it went. A failed or refused block ends the walk without a
// further message. kTaken when every block went through (also for no bytes at all).
template <typename MoveBlock>
BlockOutcome WalkBlocks(uint32_t length, uint32_t blockSize, BlockProgress rule,
                        HPROGRESSWND window, MoveBlock&& move) {
    uint32_t index = 0;
    for (uint32_t done = 0; done < length;) {
        const uint32_t blockLength = std::min(length - done, blockSize);
        const BlockOutcome outcome = move(index, done, blockLength);
        if (outcome != BlockOutcome::kTaken) {
            return outcome;
        }
        done += blockLength;
        ++index;
        SendProgress(window,
                     BlockProgressFigure(rule, index, blockLength, blockSize, done, length));
    }
    if (rule != BlockProgress::kFullWhenLessThanABlockLeft) {
        SendProgress(window, 100);
    }
    return BlockOutcome::kTaken;
}

// The outputs of a transfer that ended as `outcome`: the value `lastValue`, the status 1 when
// every block went through, 0 when the terminal refused one. 0 when a block failed, with the
// outputs left alone; else 1.
inline int FinishTransfer(BlockOutcome outcome, uint32_t lastValue, uint16_t* status,
                          uint32_t* value) {
    if (outcome == BlockOutcome::kFailed) {
        return 0;
    }
    if (value != nullptr) {
        *value = lastValue;
    }
    if (status != nullptr) {
        *status = outcome == BlockOutcome::kTaken ? 1 : 0;
    }
    return 1;
}

}  // namespace devlink
