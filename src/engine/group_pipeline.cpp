#include "engine/group_pipeline.h"

namespace Brova {

void GroupPipeline::plan(int threads, std::size_t groups) {
    shares_.assign(groups * static_cast<std::size_t>(threads), Share{});
    neighbours_.assign(static_cast<std::size_t>(threads), 0);
    if (progress_size_ < threads) {
        progress_.reset(new Progress[threads]);
        progress_size_ = threads;
    }
    for (int t = 0; t < progress_size_; ++t) progress_[t].groups.store(0);
    threads_ = threads;
}

void GroupPipeline::wait_turn(const ThreadTeam& team) {
    const int rank = team.rank();
    const std::uint32_t mine = progress_[rank].groups.load(std::memory_order_relaxed);
    std::uint64_t others = neighbours_[rank];
    while (others != 0) {
        Progress& peer = progress_[__builtin_ctzll(others)];
        others &= others - 1;
        for (;;) {
            const std::uint32_t seen = peer.groups.load(std::memory_order_acquire);
            // Counts wrap after billions of groups; their difference does not.
            if (static_cast<std::int32_t>(seen - mine) >= 0) break;
            peer.waiter.wait_past(peer.groups, seen, team.spin_time());
        }
    }
}

void GroupPipeline::edges_done(const ThreadTeam& team) {
    Progress& own = progress_[team.rank()];
    own.groups.fetch_add(1, std::memory_order_seq_cst);
    own.waiter.notify();
}

}  // namespace Brova
