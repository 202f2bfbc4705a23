#pragma once

// The fabric model's membrane: one orthotropic triangle per cloth triangle, whose energy is the
// fabric's plane-stress energy per area, E_warp/2 eps_warp^2 + E_weft/2 eps_weft^2 + G/2 gamma^2
// (no Poisson coupling, as woven and knitted fabrics nearly have). Each triangle measures its
// strains from the deformation gradient F in its material frame (warp, weft): the stretch of
// F's warp and weft columns and the sine of the angle between them (strain-based dynamics,
// Mueller et al. 2014), three XPBD constraints of compliance 1 / (stiffness * area).
//
// The multipliers start every substep at 0, as the main list's do. (Carrying them over from
// substep to substep was tried: against the tethers' and limits' hard projections they wind
// up without bound.)

#include <array>
#include <cstdint>
#include <vector>

#include "math/particle.h"

namespace Brova {

class MembraneSet {
public:
    struct Row {
        std::array<std::int32_t, 3> p;
        // Weights of the corners in F's warp and weft columns: f_warp = sum_k warp[k] x_k.
        std::array<double, 3> warp, weft;
        std::array<double, 3> compliance;  // warp, weft, shear (1 / (stiffness * area))
        std::array<double, 3> alpha;       // compliance / h^2
        std::array<double, 3> lambda;
    };

    // A triangle at rest positions x0, x1, x2 whose warp runs along `warp` (any vector with a
    // part in the triangle's plane). Returns false, adding nothing, for a degenerate triangle
    // or a warp across its plane.
    bool add(std::array<std::int32_t, 3> corners, const std::array<Vector3d, 3>& rest,
             const Vector3d& warp, double warp_stiffness, double weft_stiffness,
             double shear_stiffness);
    void clear();
    bool empty() const { return rows_.empty(); }
    std::size_t size() const { return rows_.size(); }

    // First-fit colouring (no two triangles of a group share a particle); keeps multipliers.
    void colour();
    std::size_t groups() const { return group_start_.empty() ? 0 : group_start_.size() - 1; }
    long long group_size(std::size_t g) const { return group_start_[g + 1] - group_start_[g]; }

    // Sets every row's alpha for substeps of length h.
    void set_step(double h);

    // Rows [begin, end) of group g; `first`: the substep's first iteration, which starts the
    // rows' multipliers at 0.
    void solve(std::size_t g, long long begin, long long end, Particle* p, bool first);

    const std::vector<Row>& rows() const { return rows_; }

private:
    std::vector<Row> rows_;
    std::vector<long long> group_start_;
    bool coloured_ = false;
};

}  // namespace Brova
