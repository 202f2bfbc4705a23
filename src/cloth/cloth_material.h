#pragma once

namespace Brova {

// Physical parameters the cloth builders turn into masses and compliances at build time.
struct ClothMaterial {
    double density = 0.1;
    double structural_compliance = 1e-6;
    double shear_compliance = 1e-6;
    double bending_compliance = 0.01;

    ClothMaterial() = default;
    ClothMaterial(double density_, double structural, double shear, double bending)
        : density(density_),
          structural_compliance(structural),
          shear_compliance(shear),
          bending_compliance(bending) {}
};

}  // namespace Brova
