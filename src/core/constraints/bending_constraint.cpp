/*
 * Solving throws std::logic_error before any particle is touched.
 */
#include "core/constraints/bending_constraint.h"

#include <stdexcept>

namespace Brova {

void BendingConstraint::solve(Solver&, double) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
