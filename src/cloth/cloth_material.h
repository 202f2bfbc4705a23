#pragma once

#include <limits>

namespace Brova {

// Physical parameters the cloth builders turn into masses and compliances at build time.
//
// The first four are what the engine has always built from: density and three XPBD
// compliances handed unchanged to the constraints. The rest describe the fabric in the
// quantities fabric testing reports; the fabric model (SubstepPhases::set_fabric_model) builds from
// them instead, turning them into per-constraint compliances with the rest geometry so that a
// material behaves alike on any mesh. Their defaults are those of a plain cotton shirting, so a
// material that only carries the first four still builds a believable fabric.
struct ClothMaterial {
    double density = 0.1;  // kg/m^2 of cloth area
    double structural_compliance = 1e-6;
    double shear_compliance = 1e-6;
    double bending_compliance = 0.01;

    // Tensile stiffness per unit width, N/m: force per metre of width per unit strain. Warp runs
    // along the cloth's local y axis (grid rows), weft along local x (grid columns).
    double stretch_stiffness = 5000.0;
    double stretch_stiffness_weft = 5000.0;
    // In-plane shear stiffness per unit width, N/m per radian of shear angle.
    double shear_stiffness = 60.0;
    // Bending rigidity per unit width, N*m (KES B: 1 gf*cm^2/cm = 9.80665e-5 N*m), for curving
    // along the warp and along the weft.
    double bending_rigidity = 1.0e-5;
    double bending_rigidity_weft = 1.0e-5;
    // Damping time of the fabric's deformation, s: internal friction of the yarns. Each piece's
    // motion apart from its rigid motion decays as exp(-t / damping); rigid motion is never
    // damped. 0: undamped.
    double damping = 0.5;
    // Largest edge strain the fabric allows (woven fabrics a few percent); infinity: no limit.
    double max_strain = 0.03;

    ClothMaterial() = default;
    ClothMaterial(double density_, double structural, double shear, double bending)
        : density(density_),
          structural_compliance(structural),
          shear_compliance(shear),
          bending_compliance(bending) {}
};

}  // namespace Brova
