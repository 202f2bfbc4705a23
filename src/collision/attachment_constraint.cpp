#include "collision/attachment_constraint.h"

#include <cmath>
#include <stdexcept>
#include <string>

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

AttachmentConstraint::AttachmentConstraint(int particle, std::shared_ptr<Collider> collider,
                                           const std::array<int, 3>& corners,
                                           const Vector3d& barycentric, double offset,
                                           double compliance)
    : Constraint(compliance),
      particle_(particle),
      collider_(require_collider(std::move(collider))),
      target_vertex_id_(-1),
      local_anchor_(Vector3d::Zero()),
      rest_length_(0.0),
      corners_(corners),
      barycentric_(barycentric),
      offset_(offset) {
    if (collider_->shape() != Collider::Shape::kMesh) {
        throw std::invalid_argument("a surface attachment needs a mesh collider");
    }
    const auto count = static_cast<const MeshCollider&>(*collider_).get_world_vertices().size();
    for (int corner : corners_) {
        if (corner < 0 || static_cast<std::size_t>(corner) >= count) {
            throw std::invalid_argument("surface attachment corner " + std::to_string(corner) +
                                        " is out of range for " + std::to_string(count) +
                                        " vertices");
        }
    }
    if (!barycentric_.allFinite() || !std::isfinite(offset_)) {
        throw std::invalid_argument("surface attachment weights and offset must be finite");
    }
}

Vector3d AttachmentConstraint::substep_target() const {
    const bool mesh = collider_->shape() == Collider::Shape::kMesh;
    if (mesh) {
        const auto& target = static_cast<const MeshCollider&>(*collider_);
        if (corners_[0] >= 0) return target.substep_surface_point(corners_, barycentric_, offset_);
        if (target_vertex_id_ >= 0 &&
            static_cast<std::size_t>(target_vertex_id_) < target.get_world_vertices().size()) {
            return target.substep_vertex(target_vertex_id_);
        }
    }
    return collider_->substep_point(collider_->get_position() +
                                    rotate(collider_->get_rotation(), local_anchor_));
}

Vector3d AttachmentConstraint::target_point() const {
    if (corners_[0] >= 0) {
        const auto& target = static_cast<const MeshCollider&>(*collider_);
        const auto& v = target.get_world_vertices();
        const Vector3d a = v[corners_[0]], b = v[corners_[1]], c = v[corners_[2]];
        Vector3d point = barycentric_[0] * a + barycentric_[1] * b + barycentric_[2] * c;
        const Vector3d n = (b - a).cross(c - a);
        if (offset_ != 0.0 && n.norm() > 0.0) point += offset_ * n.normalized();
        return point;
    }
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
    const bool deforming = collider_->shape() == Collider::Shape::kMesh &&
                           static_cast<const MeshCollider&>(*collider_).deformable();
    const Vector3d target =
        swept_ || deforming || corners_[0] >= 0 ? substep_target() : target_point();
    xpbd::project_to_point(p.position, p.inverse_mass, target, rest_length_, compliance_, h,
                           lambda());
}

}  // namespace Brova
