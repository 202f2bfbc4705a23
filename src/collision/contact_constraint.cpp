/*
 * Answers each solve call with std::logic_error, leaving solver state untouched.
 */
#include "collision/contact_constraint.h"

#include <stdexcept>

namespace Brova {

void ContactConstraint::solve(Solver&, double) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
