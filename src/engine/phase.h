#pragma once

#include <cstdint>
#include <vector>

#include "math/math_types.h"
#include "math/particle.h"
#include "parallel/step_plan.h"

namespace Brova {

class World;

// The particle store every phase works on: the particles, where they stood at rest, their mesh
// neighbours and where each stood when the substep began.
struct ParticleStore {
    std::vector<Particle> particles;
    std::vector<Vector3d> rest_positions;
    std::vector<std::vector<int>> adjacency;  // mesh neighbours, ascending
    // Where each particle stood when the substep began: recorded by the integration for the
    // frames whose phases asked for it (FrameContext::record_starts).
    std::vector<Vector3d> starts;
    // Bumped whenever the mesh neighbours change (phases that keep pairs compare it).
    long long links = 0;

    std::size_t size() const { return particles.size(); }
    // Throws std::out_of_range ("particle index 12 out of range for 10 particles").
    void check_index(long long index) const;
};

// The two ways of running a frame, chosen by the caller and bound by every phase once a frame.
struct Modes {
    bool fast = false;    // fast mode: other colourings and contact passes, same on any team
    bool fabric = false;  // the fabric model: cloth in physical units
};

// What a phase sees of a frame, outside any region.
struct FrameContext {
    ParticleStore& store;
    World& world;
    double delta_time;
    double h;  // the substep's length
    int substeps;
    int threads;  // the team the frame runs on
    Modes modes;
    // Set while binding by a phase that reads ParticleStore::starts.
    bool record_starts = false;
    // Set by a phase that rebuilt its layout this frame (the frame's time then says little about
    // the team it ran on).
    bool relaid = false;
};

// What a phase sees of a substep, inside the region: one per thread of the team.
struct SubstepContext {
    ParticleStore& store;
    World& world;
    double h;
    int parts;  // the team size the plan was made for
    ThreadTeam& team;
    Executor& executor;
};

// What a substep's plan was made for: every phase appends what its stages depend on, and the
// plan is made again when any of it changes.
using PlanKey = std::vector<std::int64_t>;

// One part of a substep: it owns its settings, state and scratch, contributes its stages to the
// substep's one plan and runs the blocks it planned. A frame calls, phase after phase in the
// substep's order (SubstepPhases):
//
//   bind         outside any region: binds the frame's settings; throws for what is not usable
//                before anything changes;
//   begin_frame  outside any region: prepares the frame (searches, layouts, untangling);
//   describe     what its stages depend on; plan, when that changed, appends them;
//   begin_substep outside any region, before each substep's region;
//   run          inside the region, one of its blocks on the calling thread;
//   end_frame    after the last substep (finished) or when the frame stopped early.
class Phase {
public:
    virtual ~Phase() = default;
    virtual void bind(FrameContext& frame) { (void)frame; }
    virtual void begin_frame(FrameContext& frame) { (void)frame; }
    virtual void describe(const FrameContext& frame, PlanKey& key) const {
        (void)frame;
        (void)key;
    }
    virtual void plan(const FrameContext& frame, StepPlan& plan) = 0;
    // `substep`: 0 to substeps - 1.
    virtual void begin_substep(FrameContext& frame, int substep) {
        (void)frame;
        (void)substep;
    }
    // True only to stop a kPeers stage.
    virtual bool run(const Block& block, SubstepContext& substep) = 0;
    virtual void end_frame(FrameContext& frame, bool finished) {
        (void)frame;
        (void)finished;
    }
};

}  // namespace Brova
