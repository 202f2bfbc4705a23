#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "math/math_types.h"
#include "math/particle.h"
#include "parallel/step_plan.h"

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
// The plan is a kPeers stage: a block per particle with candidates, its key the particle, its
// need the count of the other thread's blocks that must be done first.
class ContactSchedule {
public:
    static constexpr int kThreads = 2;
    // The task of the plan's blocks: particle `key`'s contacts, from candidates
    // [begin, end) of thread `group`'s lists.
    static constexpr std::int32_t kTurn = 1;

    // Room for the state of n particles at the start of a pass (outside any region).
    void reserve(std::size_t n) { saved_.resize(n); }

    // Plans a pass over n particles from candidate pairs found by `ranks` threads (rank r's
    // pairs ascending, ranks in particle order), split by `positions`, as one kPeers stage for
    // two threads. Particles without candidates are left out: while the candidates hold they
    // do nothing. Immovable ones stay in, since a particle's mass may change while its
    // candidates hold.
    void plan(std::size_t n, const Vector3d* positions,
              const std::vector<std::vector<std::int32_t>>& first,
              const std::vector<std::vector<std::int32_t>>& second, int ranks);
    bool planned() const { return planned_; }
    void clear() { planned_ = false; }
    const StepPlan& steps() const { return steps_; }

    // Inside a region of two threads, before the pass (then the team meets): each keeps its
    // share of what the contacts may change.
    void save(int rank, const Particle* particles, std::size_t n);
    // Puts every particle back as save() found it.
    void restore(Particle* particles, std::size_t n) const;

private:
    StepPlan steps_;
    std::vector<std::int32_t> last_[kThreads];  // planning: last entry touching a particle
    std::vector<Block> blocks_[kThreads];
    std::vector<std::uint8_t> owner_;
    std::vector<double> coordinates_;
    struct Saved {
        Vector3d position;
        Vector3d old_position;
    };
    std::vector<Saved> saved_;
    bool planned_ = false;
};

}  // namespace Brova
