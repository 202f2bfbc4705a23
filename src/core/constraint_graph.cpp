/*
 * Both the build and the colouring throw std::logic_error on every call, so neither returns a
 * result.
 */
#include "core/constraint_graph.h"

#include <stdexcept>

namespace Brova {

void ConstraintGraph::build(const std::vector<std::unique_ptr<Constraint>>&, std::uint32_t) { throw std::logic_error("not implemented yet"); }
std::vector<std::vector<int>> ConstraintGraph::color() const { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
