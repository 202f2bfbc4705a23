#pragma once

#include "core/constraint.h"

namespace Brova {

// Pulls two particles together (a distance constraint with rest length 0).
class StitchConstraint final : public Constraint {
public:
    StitchConstraint(int p1, int p2, double compliance)
        : Constraint(compliance), p1_(p1), p2_(p2) {}
    void solve(Solver& solver, double h) override;
    std::vector<int> particle_ids() const override { return {p1_, p2_}; }
    int p1() const { return p1_; }
    int p2() const { return p2_; }

private:
    int p1_, p2_;
};

}  // namespace Brova
