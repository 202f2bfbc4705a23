/*
 * Turns the world's forces into stages of the substep's plan and adds their effect to the
 * particles' force accumulators. A uniform field in the fabric model becomes one stage shared out
 * by particle ranges; any other force gets a stage per phase with a block per thread. What plan()
 * decides from must also go into the key in describe(), or a stale plan would be kept.
 */
#include "engine/force_phase.h"

#include "engine/world.h"
#include "forces/force.h"

namespace Brova {

void ForcePhase::bind(FrameContext& frame) {
    for (const auto& force : frame.world.get_forces()) force->validate(frame.store.size());
}

bool ForcePhase::uniform(const FrameContext& frame, std::size_t force) const {
    return frame.modes.fabric && frame.world.get_forces()[force]->uniform_acceleration() != nullptr;
}

void ForcePhase::describe(const FrameContext& frame, PlanKey& key) const {
    const auto& forces = frame.world.get_forces();
    key.push_back(static_cast<std::int64_t>(forces.size()));
    for (std::size_t f = 0; f < forces.size(); ++f) {
        key.push_back(forces[f]->phases());
        key.push_back(uniform(frame, f) ? 1 : 0);
    }
}

void ForcePhase::plan(const FrameContext& frame, StepPlan& plan) {
    // Forces follow one another without meeting (each writes only its own share of the
    // particles in its last phase); their phases meet, and the team meets before integrating.
    const auto& forces = frame.world.get_forces();
    const auto particles = static_cast<std::int64_t>(frame.store.size());
    for (std::size_t f = 0; f < forces.size(); ++f) {
        const bool last = f + 1 == forces.size();
        const auto force = static_cast<std::int32_t>(f);
        if (uniform(frame, f)) {
            plan.open(Sync::kBarrier, last);
            plan.add_shares(kAccelerate, force, particles);
            continue;
        }
        const int phases = forces[f]->phases();
        for (int phase = 0; phase < phases; ++phase) {
            // Two forces of two phases each give true, false, true, true: the second force starts
            // without waiting for the first, but the last stage still ends in a meeting.
            plan.open(Sync::kBarrier, phase + 1 < phases || last);
            for (int part = 0; part < plan.threads(); ++part) {
                plan.add(part, Block::of(kApply, force, phase, part));
            }
        }
    }
}

bool ForcePhase::run(const Block& block, SubstepContext& substep) {
    Force& force = *substep.world.get_forces()[static_cast<std::size_t>(block.group)];
    std::vector<Particle>& particles = substep.store.particles;
    if (block.task == kApply) {
        force.apply(static_cast<int>(block.begin), ParticleSpan(particles), substep.h,
                    static_cast<int>(block.end), substep.parts);
        return false;
    }
    // Not null here: plan() makes kAccelerate blocks only where uniform() found an acceleration.
    const Vector3d a = *force.uniform_acceleration();
    Particle* p = particles.data();
    for (std::int64_t i = block.begin; i < block.end; ++i) {
        // The acceleration goes in without a mass factor; particles of zero inverse mass are held
        // and gather none.
        if (p[i].inverse_mass != 0.0) p[i].force += a;
    }
    return false;
}

}  // namespace Brova
