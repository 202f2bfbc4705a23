#pragma once

#include <cstdint>

#include "parallel/step_plan.h"

namespace Brova {

// The fast mode's tiles: ranges of `width` particle indices. Work that reaches at most into the
// next tile (a constraint row, a contact pair of particles close in index) runs tile by tile:
// every other tile at once, then the rest.
struct ParticleTiles {
    int count = 0;  // 0: no tiling
    std::int64_t width = 0;

    // Appends the two stages (even tiles, then odd ones, the team meeting after each) of blocks
    // {task, begin = tile}, the tiles of each parity shared by the plan's threads.
    void add_stages(StepPlan& plan, std::int32_t task) const {
        for (int parity = 0; parity < 2; ++parity) {
            plan.open(Sync::kBarrier, true);
            const std::int64_t tiles = (count - parity + 1) / 2;
            for (int rank = 0; rank < plan.threads(); ++rank) {
                const std::int64_t begin = tiles * rank / plan.threads();
                const std::int64_t end = tiles * (rank + 1) / plan.threads();
                for (std::int64_t t = begin; t < end; ++t) {
                    Block block;
                    block.task = task;
                    block.begin = parity + 2 * t;
                    plan.add(rank, block);
                }
            }
        }
        plan.close_stage();
    }
};

}  // namespace Brova
