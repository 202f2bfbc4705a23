/*
 * Advances the particles by one substep, in ranges shared out over the team. begin_frame() picks
 * one of four integrate_range instances by recording and damping, so the loops test neither per
 * particle; run() calls through that pointer, so begin_frame() must come first.
 */
#include "engine/integration_phase.h"

namespace Brova {

namespace {
constexpr std::int32_t kIntegrate = 0;  // particles [begin, end)

template <bool kRecord, bool kDamped>
void integrate_range(Particle* p, Vector3d* starts, std::int64_t begin, std::int64_t end,
                     double h) {
    if constexpr (kRecord) {
        // Copied before the loop below moves the particles, or the starts would be lost.
        for (std::int64_t i = begin; i < end; ++i) starts[i] = p[i].position;
    }
    for (std::int64_t i = begin; i < end; ++i) {
        if constexpr (kDamped) {
            p[i].integrate(h);
        } else {
            p[i].integrate_undamped(h);
        }
    }
}
}  // namespace

void IntegrationPhase::begin_frame(FrameContext& frame) {
    // Sized outside the region: threads write their own ranges of it at once, and growing it there
    // could move the storage.
    if (frame.record_starts) frame.store.starts.resize(frame.store.size());
    if (frame.modes.fabric) {
        integrate_ =
            frame.record_starts ? integrate_range<true, false> : integrate_range<false, false>;
    } else {
        integrate_ =
            frame.record_starts ? integrate_range<true, true> : integrate_range<false, true>;
    }
}

void IntegrationPhase::plan(const FrameContext& frame, StepPlan& plan) {
    plan.open(Sync::kBarrier, true);
    plan.add_shares(kIntegrate, 0, static_cast<std::int64_t>(frame.store.size()));
}

bool IntegrationPhase::run(const Block& block, SubstepContext& substep) {
    integrate_(substep.store.particles.data(), substep.store.starts.data(), block.begin, block.end,
               substep.h);
    return false;
}

}  // namespace Brova
