#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "math/thread_pool.h"

namespace Brova {

// Lets the threads of a team solve the colour groups of one pass one after another without
// meeting between groups, with exactly the result of meeting after each.
//
// Each thread owns the rows of one range of the cloth. A particle touched by rows of two
// threads is shared, a row touching a shared particle is an edge row, and any other row is an
// inner row, whose particles no other thread's row ever touches. In every group a thread
// solves its edge rows first, says so, then its inner rows; it starts a group's edge rows
// once each thread it shares particles with has finished the edge rows of the group before.
// Edges are a thin seam of the cloth, so a neighbour may be most of a group behind without
// anyone waiting, where a barrier would make both wait for the slower after every group.
class GroupPipeline {
public:
    // One thread's rows of one group, by kind: edge rows [begin, inner), inner [inner, end).
    struct Range {
        std::int32_t begin = 0;
        std::int32_t inner = 0;
        std::int32_t end = 0;
    };
    struct Share {
        Range distances;
        Range bendings;
    };

    // Planning, outside any region: shares for `groups` groups of a team of `threads`, all
    // empty and without neighbours until filled in.
    void plan(int threads, std::size_t groups);
    Share& share(std::size_t group, int thread) {
        return shares_[group * static_cast<std::size_t>(threads_) + thread];
    }
    const Share& share(std::size_t group, int thread) const {
        return shares_[group * static_cast<std::size_t>(threads_) + thread];
    }
    // Threads (a bit each) that share particles with `thread`.
    void add_neighbours(int thread, std::uint64_t threads) { neighbours_[thread] |= threads; }
    // The team size of the plan; 0 while there is none.
    int threads() const { return threads_; }
    void clear() { threads_ = 0; }
    // Teams larger than this are not planned (a neighbour set is one bit per thread).
    static constexpr int kMaxThreads = 64;

    // Inside a region of threads() threads, once per group by every thread, in group order:
    // returns once this thread's neighbours have finished the edge rows of the group before.
    void wait_turn(const ThreadTeam& team);
    // This thread's edge rows of the group are done.
    void edges_done(const ThreadTeam& team);

private:
    struct alignas(64) Progress {
        std::atomic<std::uint32_t> groups{0};  // edge rows finished, in groups, since the plan
        Waiter waiter;
    };
    int threads_ = 0;
    std::vector<Share> shares_;
    std::vector<std::uint64_t> neighbours_;
    std::unique_ptr<Progress[]> progress_;
    int progress_size_ = 0;
};

}  // namespace Brova
