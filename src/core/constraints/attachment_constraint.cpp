/*
 * Stores an attachment of one particle to a shared collider, by vertex or by local anchor;
 * computing the target point or solving throws std::logic_error.
 */
#include "core/constraints/attachment_constraint.h"

#include <stdexcept>

namespace Brova {

AttachmentConstraint::AttachmentConstraint(int particle, std::shared_ptr<Collider> collider, int target_vertex_id, double compliance, double rest_length) : Constraint(compliance), particle_(particle), collider_(std::move(collider)), target_vertex_id_(target_vertex_id), local_anchor_(Vector3d::Zero()), rest_length_(rest_length) {}
// The id -1 marks an attachment without a vertex, whereas the other constructor keeps the given id
// and zeroes the anchor.
AttachmentConstraint::AttachmentConstraint(int particle, std::shared_ptr<Collider> collider, const Vector3d& local_anchor, double compliance, double rest_length) : Constraint(compliance), particle_(particle), collider_(std::move(collider)), target_vertex_id_(-1), local_anchor_(local_anchor), rest_length_(rest_length) {}
Vector3d AttachmentConstraint::target_point() const { throw std::logic_error("not implemented yet"); }
void AttachmentConstraint::solve(Solver&, double) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
