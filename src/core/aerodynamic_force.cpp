#include "core/aerodynamic_force.h"

#include <stdexcept>

namespace Brova {

void AerodynamicForce::apply(Solver&, double) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
