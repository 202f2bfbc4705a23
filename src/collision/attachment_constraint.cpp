#include "collision/attachment_constraint.h"

#include <stdexcept>

#include "collision/mesh_collider.h"
#include "math/xpbd.h"

namespace Brova {

namespace {
std::shared_ptr<Collider> require_collider(std::shared_ptr<Collider> collider) {
    if (!collider) throw std::invalid_argument("attachment needs a collider");
    return collider;
}
}  // namespace

AttachmentConstraint::AttachmentConstraint(int particle, std::shared_ptr<Collider> collider,
                                           int target_vertex_id, double compliance,
                                           double rest_length)
    : Constraint(compliance),
      particle_(particle),
      collider_(require_collider(std::move(collider))),
      target_vertex_id_(target_vertex_id),
      local_anchor_(Vector3d::Zero()),
      rest_length_(rest_length) {}

AttachmentConstraint::AttachmentConstraint(int particle, std::shared_ptr<Collider> collider,
                                           const Vector3d& local_anchor, double compliance,
                                           double rest_length)
    : Constraint(compliance),
      particle_(particle),
      collider_(require_collider(std::move(collider))),
      target_vertex_id_(-1),
      local_anchor_(local_anchor),
      rest_length_(rest_length) {}

Vector3d AttachmentConstraint::target_point() const {
    if (target_vertex_id_ >= 0) {
        if (collider_->shape() == Collider::Shape::kMesh) {
            const auto& vertices =
                static_cast<const MeshCollider&>(*collider_).get_world_vertices();
            if (static_cast<std::size_t>(target_vertex_id_) < vertices.size()) {
                return vertices[target_vertex_id_];
            }
        }
    }
    // The frame form; an unusable vertex id lands here with a zero anchor (the position).
    return collider_->get_position() + rotate(collider_->get_rotation(), local_anchor_);
}

void AttachmentConstraint::solve(ParticleSpan particles, double h) {
    Particle& p = particles[particle_];
    xpbd::project_to_point(p.position, p.inverse_mass, target_point(), rest_length_, compliance_, h,
                           lambda());
}

}  // namespace Brova
