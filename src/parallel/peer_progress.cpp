#include "parallel/peer_progress.h"

#include <algorithm>
#include <limits>

namespace Brova {

void PeerProgress::prepare(int threads) {
    if (size_ < threads) {
        std::unique_ptr<Slot[]> grown(new Slot[static_cast<std::size_t>(threads)]);
        for (int t = 0; t < size_; ++t) grown[t].tag = slots_[t].tag;
        slots_ = std::move(grown);
        size_ = threads;
    }
    // Every thread of the coming region starts from the same tag, whatever teams ran before.
    std::uint32_t latest = 0;
    for (int t = 0; t < size_; ++t) {
        if (static_cast<std::int32_t>(slots_[t].tag - latest) > 0) latest = slots_[t].tag;
    }
    for (int t = 0; t < size_; ++t) slots_[t].tag = latest;
}

PeerProgress::Pass PeerProgress::begin_pass(const ThreadTeam& team) {
    Slot& own = slots_[team.rank()];
    ++own.tag;
    return Pass{own.tag, 0};
}

std::int32_t PeerProgress::stop_key(const Pass& pass, std::memory_order order) const {
    const std::uint64_t stop = stop_.load(order);
    return tag_of(stop) == pass.tag ? static_cast<std::int32_t>(value_of(stop)) : kNone;
}

std::uint32_t PeerProgress::count_in(const Pass& pass, std::uint64_t packed) {
    const auto ahead = static_cast<std::int32_t>(tag_of(packed) - pass.tag);
    if (ahead < 0) return 0;
    if (ahead > 0) return std::numeric_limits<std::uint32_t>::max();
    return value_of(packed);
}

bool PeerProgress::wait(const ThreadTeam& team, Pass& pass, std::uint64_t peers, std::uint32_t need,
                        std::int32_t key) {
    if (pass.seen >= need && stop_key(pass, std::memory_order_relaxed) == kNone) return true;
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    for (std::uint64_t rest = peers; rest != 0; rest &= rest - 1) {
        Slot& peer = slots_[__builtin_ctzll(rest)];
        for (;;) {
            // The count first: a peer that stops publishes the stop before it moves its count,
            // so a count read after the stop comes with the stop, and one read before it is
            // moved by it, which wakes the wait. Read the other way round, a stop landing
            // between the two reads would leave this thread asleep on a count that never
            // moves again.
            const std::uint64_t seen = peer.progress.load(std::memory_order_acquire);
            if (stop_key(pass, std::memory_order_acquire) < key) return false;
            const std::uint32_t count = count_in(pass, seen);
            if (count >= need) {
                lowest = std::min(lowest, count);
                break;
            }
            peer.waiter.wait_past(peer.progress, seen, team.spin_time());
        }
    }
    pass.seen = lowest;
    return true;
}

void PeerProgress::publish(const ThreadTeam& team, const Pass& pass, std::uint32_t count) {
    Slot& own = slots_[team.rank()];
    own.progress.store(pack(pass.tag, count), std::memory_order_seq_cst);
    own.waiter.notify();
}

void PeerProgress::stop(const ThreadTeam& team, const Pass& pass, std::int32_t key,
                        std::uint32_t count) {
    const std::uint64_t wanted = pack(pass.tag, static_cast<std::uint32_t>(key));
    std::uint64_t current = stop_.load(std::memory_order_relaxed);
    while ((tag_of(current) != pass.tag || static_cast<std::int32_t>(value_of(current)) > key) &&
           !stop_.compare_exchange_weak(current, wanted, std::memory_order_seq_cst)) {
    }
    publish(team, pass, count);
}

std::int32_t PeerProgress::stopped_at(const ThreadTeam& team) const {
    const Pass pass{slots_[team.rank()].tag, 0};
    return stop_key(pass, std::memory_order_acquire);
}

}  // namespace Brova
