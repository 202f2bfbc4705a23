#pragma once

#include <vector>

#include "core/constraint.h"
#include "core/particle.h"
#include "core/triangle.h"

namespace Brova {

// Keeps the volume enclosed by a closed triangle surface at its rest value.
class VolumeConstraint final : public Constraint {
public:
    // Measures the rest volume on `particles` (which need not be the solver's own list).
    VolumeConstraint(std::vector<Triangle> triangles, const std::vector<Particle>& particles,
                     double compliance);
    void solve(Solver& solver, double h) override;
    // Reports no particles, as the file formats and coloring expect; see coloring_ids().
    std::vector<int> particle_ids() const override { return {}; }
    double rest_volume() const { return rest_volume_; }
    const std::vector<Triangle>& triangles() const { return triangles_; }

private:
    std::vector<Triangle> triangles_;
    double rest_volume_ = 0.0;
    std::vector<Vector3d> gradient_;  // scratch, reused across solves
};

}  // namespace Brova
