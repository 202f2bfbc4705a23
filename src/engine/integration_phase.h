#pragma once

#include "engine/phase.h"

namespace Brova {

// Verlet integration of every particle over the substep: damped per substep in the engine's
// own mode, undamped in the fabric model (whose fabric damps its own deformation). Records where
// each particle stood first when a phase of the frame asked for it (continuous contact).
class IntegrationPhase final : public Phase {
public:
    void begin_frame(FrameContext& frame) override;
    void plan(const FrameContext& frame, StepPlan& plan) override;
    bool run(const Block& block, SubstepContext& substep) override;

private:
    // Particles [begin, end) of p; starts: where to record them first, or null.
    using Integrate = void (*)(Particle* p, Vector3d* starts, std::int64_t begin, std::int64_t end,
                               double h);
    Integrate integrate_ = nullptr;  // bound for the frame
};

}  // namespace Brova
