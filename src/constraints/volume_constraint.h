#pragma once

#include <array>
#include <vector>

#include "constraints/constraint.h"
#include "math/particle.h"
#include "math/triangle.h"

namespace Brova {

// Keeps the volume enclosed by a closed triangle surface at its rest value (Mueller et al.,
// "Position Based Dynamics", 2007, volume constraint, projected with XPBD).
class VolumeConstraint final : public Constraint {
public:
    // Measures the rest volume on `particles` (which need not be the solver's own list).
    // Every triangle corner must index `particles`.
    VolumeConstraint(std::vector<Triangle> triangles, const std::vector<Particle>& particles,
                     double compliance);
    void solve(ParticleSpan particles, double h) override;
    // Reports no particles, as the file formats and the coloring expect. It writes every
    // particle of touched_particles(), so the solver runs it apart from the parallel groups.
    std::vector<int> particle_ids() const override { return {}; }
    double rest_volume() const { return rest_volume_; }
    const std::vector<Triangle>& triangles() const { return triangles_; }
    // The distinct particles of the triangles, ascending.
    const std::vector<int>& touched_particles() const { return touched_; }

    // |sum of x_a . (x_b x x_c)| / 6 over the triangles, on the given particle list.
    static double enclosed_volume(const std::vector<Triangle>& triangles,
                                  const std::vector<Particle>& particles);

private:
    std::vector<Triangle> triangles_;
    double rest_volume_ = 0.0;
    std::vector<int> touched_;
    // Per triangle, the slots of its corners in touched_ (and in gradient_).
    std::vector<std::array<int, 3>> corner_slots_;
    std::vector<Vector3d> gradient_;  // scratch, reused across solves
};

}  // namespace Brova
