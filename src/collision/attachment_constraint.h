#pragma once

#include <array>
#include <memory>

#include "collision/collider.h"
#include "constraints/constraint.h"

namespace Brova {

// Holds one particle to a collider: to a vertex of a mesh collider (target_vertex_id >= 0),
// to a point fixed in the collider's frame (target_vertex_id == -1), or to a point of a mesh
// collider's surface (a triangle's corners and barycentric weights, raised `offset` along the
// triangle's normal), which follows the surface as it deforms.
//
// Swept (set_swept), the target is where the collider stands in the substep being solved, so
// attached cloth moves with the collider through the frame; otherwise it is the collider's
// placement at the end of the frame. Targets on a deforming mesh are always swept.
class AttachmentConstraint final : public Constraint {
public:
    AttachmentConstraint(int particle, std::shared_ptr<Collider> collider, int target_vertex_id,
                         double compliance = 0.0, double rest_length = 0.0);
    AttachmentConstraint(int particle, std::shared_ptr<Collider> collider,
                         const Vector3d& local_anchor, double compliance = 0.0,
                         double rest_length = 0.0);
    // Throws std::invalid_argument unless the collider is a mesh collider and every corner
    // names one of its vertices.
    AttachmentConstraint(int particle, std::shared_ptr<Collider> collider,
                         const std::array<int, 3>& corners, const Vector3d& barycentric,
                         double offset, double compliance = 0.0);
    void solve(ParticleSpan particles, double h) override;
    std::vector<int> particle_ids() const override { return {particle_}; }
    Vector3d target_point() const;
    // The target in the substep being solved.
    Vector3d substep_target() const;
    void set_swept(bool swept) { swept_ = swept; }
    bool swept() const { return swept_; }

    int get_particle_id() const { return particle_; }
    const std::shared_ptr<Collider>& collider() const { return collider_; }
    int target_vertex_id() const { return target_vertex_id_; }
    const Vector3d& local_anchor() const { return local_anchor_; }
    double rest_length() const { return rest_length_; }
    // The surface form (corners[0] == -1 otherwise).
    const std::array<int, 3>& surface_corners() const { return corners_; }
    const Vector3d& barycentric() const { return barycentric_; }
    double surface_offset() const { return offset_; }

private:
    int particle_;
    std::shared_ptr<Collider> collider_;
    int target_vertex_id_;
    Vector3d local_anchor_;
    double rest_length_;
    std::array<int, 3> corners_{-1, -1, -1};
    Vector3d barycentric_ = Vector3d::Zero();
    double offset_ = 0.0;
    bool swept_ = false;
};

}  // namespace Brova
