#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "parallel/thread_pool.h"

namespace Brova {

// Progress counters of a team's threads within one pass of blocks: a thread publishes how many
// of its blocks it has done, and a thread that must not start a block before its peers have
// done theirs waits for their counts. The one way a thread of a team waits for a peer (the
// other is the team's barrier); the Executor is its only user.
//
// Counts are tagged with the pass they belong to, so a count left from an earlier pass never
// satisfies a wait of this one and nothing needs resetting between passes (which would take a
// barrier of its own). Every thread of a region runs the same passes in the same order, so the
// tags agree once prepare() has put every thread at the same tag before the region.
class PeerProgress {
public:
    static constexpr std::int32_t kNone = INT32_MAX;
    // One thread's view of the pass it is in.
    struct Pass {
        std::uint32_t tag = 0;
        std::uint32_t seen = 0;  // the lowest count its peers were last seen at
    };

    // Outside any region, before one of up to `threads` threads.
    void prepare(int threads);
    // Inside the region, every thread at the start of each pass.
    Pass begin_pass(const ThreadTeam& team);
    // Returns once every thread in `peers` (a bit each) has published at least `need` in this
    // pass, or false without waiting further once some block with an earlier key than `key`
    // stopped the pass.
    bool wait(const ThreadTeam& team, Pass& pass, std::uint64_t peers, std::uint32_t need,
              std::int32_t key);
    void publish(const ThreadTeam& team, const Pass& pass, std::uint32_t count);
    // The block with `key` stops the pass (the earliest key wins); `count` blocks are done.
    void stop(const ThreadTeam& team, const Pass& pass, std::int32_t key, std::uint32_t count);
    // The key the last pass of this thread was stopped at, or kNone.
    std::int32_t stopped_at(const ThreadTeam& team) const;

private:
    static std::uint64_t pack(std::uint32_t tag, std::uint32_t value) {
        return (static_cast<std::uint64_t>(tag) << 32) | value;
    }
    static std::uint32_t tag_of(std::uint64_t packed) {
        return static_cast<std::uint32_t>(packed >> 32);
    }
    static std::uint32_t value_of(std::uint64_t packed) {
        return static_cast<std::uint32_t>(packed);
    }
    // The key the pass is stopped at, kNone while it is not.
    std::int32_t stop_key(const Pass& pass, std::memory_order order) const;
    // The count of a peer's packed progress as seen from `pass` (a peer already in a later
    // pass has done all of this one).
    static std::uint32_t count_in(const Pass& pass, std::uint64_t packed);

    struct alignas(64) Slot {
        std::atomic<std::uint64_t> progress{0};
        Waiter waiter;
        std::uint32_t tag = 0;  // this thread's current pass; written by it alone in a region
    };
    std::unique_ptr<Slot[]> slots_;
    int size_ = 0;
    std::atomic<std::uint64_t> stop_{0};
};

}  // namespace Brova
