#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "math/math_types.h"
#include "math/particle.h"
#include "math/thread_pool.h"

namespace Brova {

// Lets two threads share the self-contact pass that must resolve particles one after another
// in index order, with exactly its result.
//
// While the candidates hold, particle i's contacts touch only i and its candidates. Each
// particle goes to one of two threads (a split across the cloth, so that both threads have
// particles all along the index order); a thread takes its particles in index order, and
// before each waits only until the other thread has done every earlier particle that touches
// one of the same particles. On a grid the threads then run half a row apart.
//
// A contact that moves a particle beyond the candidates' margin ends the candidates, and from
// there on the pass asks the hash, whose answers can touch any particle. The thread that saw
// it stops, the other stops before its next later particle, and the leader puts every particle
// back as the pass found it and runs the pass alone (it is rare: the candidates keep a margin).
class ContactSchedule {
public:
    struct Entry {
        std::int32_t particle;
        std::int32_t need;    // the other thread's particles that must be done first
        std::int32_t rank;    // where its candidates are: candidate list of this rank...
        std::int32_t offset;  // ...from here
        std::int32_t count;
        bool publish;  // the other thread waits for this one: say when it is done
    };
    static constexpr int kThreads = 2;
    static constexpr std::int32_t kNone = INT32_MAX;

    // Room for the state of n particles at the start of a pass (outside any region).
    void reserve(std::size_t n) { saved_.resize(n); }

    // Plans a pass over n particles from candidate pairs found by `ranks` threads (rank r's
    // pairs ascending, ranks in particle order), split by `positions`. Particles without
    // candidates are left out: while the candidates hold they do nothing. Immovable ones stay
    // in, since a particle's mass may change while its candidates hold.
    void plan(std::size_t n, const Vector3d* positions,
              const std::vector<std::vector<std::int32_t>>& first,
              const std::vector<std::vector<std::int32_t>>& second, int ranks);
    bool planned() const { return planned_; }
    void clear() { planned_ = false; }
    const std::vector<Entry>& entries(int thread) const { return entries_[thread]; }

    // Inside a region of two threads, before the pass (then the team meets): each keeps its
    // share of what the contacts may change. `particles` must hold as many as were planned for.
    void begin_pass(int rank, const Particle* particles, std::size_t n);
    // Puts every particle back as begin_pass found it.
    void restore(Particle* particles, std::size_t n) const;
    // Waits until entry k of this thread may run; false when the pass stopped before it.
    // `seen` is the other thread's count as this thread last read it (0 at the start).
    bool wait_turn(const ThreadTeam& team, std::size_t k, std::uint32_t& seen);
    // Entry k of this thread is done; `ended` says its contacts ended the candidates. Only
    // what the other thread waits for is published: each publication costs it a cache miss.
    void done(int rank, std::size_t k, bool ended);
    // This thread is through: `count` of its entries are done.
    void end_pass(int rank, std::size_t count);
    // The earliest particle whose contacts ended the candidates, or kNone.
    std::int32_t ended_at() const { return ended_at_.load(std::memory_order_acquire); }

private:
    struct alignas(64) Progress {
        std::atomic<std::uint32_t> done{0};
        Waiter waiter;
    };
    std::vector<Entry> entries_[kThreads];
    std::vector<std::int32_t> last_[kThreads];  // planning: last entry touching a particle
    std::vector<std::uint8_t> owner_;
    std::vector<double> coordinates_;
    struct Saved {
        Vector3d position;
        Vector3d old_position;
    };
    std::vector<Saved> saved_;
    std::unique_ptr<Progress[]> progress_{new Progress[kThreads]};
    std::atomic<std::int32_t> ended_at_{kNone};
    bool planned_ = false;
};

}  // namespace Brova
