#pragma once

#include "contact/self_contact.h"
#include "engine/phase.h"

namespace Brova {

class ConstraintPhase;

// The cloth against itself at the world's thickness (SelfContact: candidates and one of two
// passes), after the colliders; none in a world of zero thickness.
class SelfContactPhase final : public Phase {
public:
    // The constraint phase whose tiles the fast pass follows.
    explicit SelfContactPhase(const ConstraintPhase& constraints) : constraints_(constraints) {}

    void set_fast(bool fast) { contact_.set_fast(fast); }
    void set_collision_compliance(double compliance) { compliance_ = compliance; }
    // Opt-in refresh of the candidates within a frame: the hash is rebuilt before a substep's
    // pass once any particle has moved farther than fraction x the world thickness since the
    // last build. 0 (the default) keeps one build per frame; a tiny fraction rebuilds every
    // substep. Throws std::invalid_argument for a negative or non-finite fraction; nothing
    // changes then.
    void set_refresh(double fraction) { contact_.set_refresh(fraction); }
    double refresh() const { return contact_.refresh(); }
    // Hash builds since construction (diagnostics, benchmarks).
    long long hash_builds() const { return contact_.hash_builds(); }
    void clear() { contact_.clear(); }
    // In fast mode another phase answers cloth against cloth (the bounded contact): this one
    // then runs no pass.
    void set_superseded(bool on) { superseded_ = on; }

    void bind(FrameContext& frame) override;
    void begin_frame(FrameContext& frame) override;
    void describe(const FrameContext& frame, PlanKey& key) const override;
    void plan(const FrameContext& frame, StepPlan& plan) override;
    bool run(const Block& block, SubstepContext& substep) override;

private:
    const ConstraintPhase& constraints_;
    SelfContact contact_;
    double compliance_ = 1e-9;
    double static_friction_ = 0.3;
    double kinetic_friction_ = 0.3;
    int layouts_ = 0;            // the constraint layout whose tiles contact_ has
    long long links_ = 0;        // the mesh neighbours its candidates left out
    bool exclude_rest_ = false;  // bound for the frame
    bool superseded_ = false;
    bool skipped_ = false;  // bound for the frame: superseded in fast mode
};

}  // namespace Brova
