/*
 * Takes over the triangle list by move and passes the compliance to the base; solving throws
 * std::logic_error.
 */
#include "core/constraints/volume_constraint.h"

#include <stdexcept>

namespace Brova {

VolumeConstraint::VolumeConstraint(std::vector<Triangle> triangles, const std::vector<Particle>&, double compliance) : Constraint(compliance), triangles_(std::move(triangles)) {}
void VolumeConstraint::solve(Solver&, double) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
