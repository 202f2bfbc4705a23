#pragma once

#include <memory>

#include "collision/collider.h"
#include "constraints/constraint.h"

namespace Brova {

// Holds one particle to a collider: to a vertex of a mesh collider (target_vertex_id >= 0)
// or to a point fixed in the collider's frame (target_vertex_id == -1).
class AttachmentConstraint final : public Constraint {
public:
    AttachmentConstraint(int particle, std::shared_ptr<Collider> collider, int target_vertex_id,
                         double compliance = 0.0, double rest_length = 0.0);
    AttachmentConstraint(int particle, std::shared_ptr<Collider> collider,
                         const Vector3d& local_anchor, double compliance = 0.0,
                         double rest_length = 0.0);
    void solve(ParticleSpan particles, double h) override;
    std::vector<int> particle_ids() const override { return {particle_}; }
    Vector3d target_point() const;

    int get_particle_id() const { return particle_; }
    const std::shared_ptr<Collider>& collider() const { return collider_; }
    int target_vertex_id() const { return target_vertex_id_; }
    const Vector3d& local_anchor() const { return local_anchor_; }
    double rest_length() const { return rest_length_; }

private:
    int particle_;
    std::shared_ptr<Collider> collider_;
    int target_vertex_id_;
    Vector3d local_anchor_;
    double rest_length_;
};

}  // namespace Brova
