#pragma once

#include "engine/phase.h"

namespace Brova {

// The world's forces, force after force, into the particles' force accumulators. In the fabric
// model a uniform field (gravity) accelerates every movable particle alike, whatever its mass;
// the exact engine scales it by the inverse mass like any other force.
class ForcePhase final : public Phase {
public:
    void bind(FrameContext& frame) override;
    void describe(const FrameContext& frame, PlanKey& key) const override;
    void plan(const FrameContext& frame, StepPlan& plan) override;
    bool run(const Block& block, SubstepContext& substep) override;

private:
    enum Task : std::int32_t {
        kApply,       // group: force, begin: its phase, end: part
        kAccelerate,  // group: force; particles [begin, end)
    };
    bool uniform(const FrameContext& frame, std::size_t force) const;
};

}  // namespace Brova
