#pragma once

#include "constraints/constraint.h"

namespace Brova {

// Signed dihedral fold angle across the shared edge p1-p2 of triangles (p1, p2, p3) and (p1, p2,
// p4).
class BendingConstraint final : public Constraint {
public:
    BendingConstraint(int p1, int p2, int p3, int p4, double rest_angle, double compliance)
        : Constraint(compliance), p1_(p1), p2_(p2), p3_(p3), p4_(p4), rest_angle_(rest_angle) {}
    Kind kind() const override { return Kind::kBending; }
    std::vector<int> particle_ids() const override { return {p1_, p2_, p3_, p4_}; }
    double rest_angle() const { return rest_angle_; }
    int p1() const { return p1_; }
    int p2() const { return p2_; }
    int p3() const { return p3_; }
    int p4() const { return p4_; }

private:
    int p1_, p2_, p3_, p4_;
    double rest_angle_;
};

}  // namespace Brova
