#pragma once

#include <string>

#include "core/math_types.h"
#include "core/particle.h"

namespace Brova {

class Solver;

// How a collider moved between its previous and current placement, per unit time.
struct ColliderMotion {
    Vector3d linear = Vector3d::Zero();
    Vector3d angular = Vector3d::Zero();
};

// Rotation of q as axis * angle (the standard quaternion-to-angle-axis conversion, angle in
// [0, pi] for unit q). Zero when q has no vector part.
Vector3d rotation_vector(const Quaternion& q);

// Velocity of a placement change over dt; zero for steps too short to divide by.
ColliderMotion placement_motion(const Vector3d& previous_position,
                                const Quaternion& previous_rotation, const Vector3d& position,
                                const Quaternion& rotation, double dt);

// Position-based friction for a particle just pushed to `pushed` along the unit `normal`:
// its old position is set so that the displacement relative to the surface keeps its normal
// part and (1 - friction) of its tangential part. The surface motion is deliberately not
// added back. Inverse mass is not consulted.
void apply_contact_friction(Particle& particle, const Vector3d& pushed, const Vector3d& normal,
                            const Vector3d& collider_position, const ColliderMotion& motion,
                            double friction, double dt);

// A rigid obstacle. Keeps particles `thickness` away from its surface and applies
// position-based friction relative to its own motion between the last two placements.
class Collider {
public:
    explicit Collider(double friction, const Vector3d& position = Vector3d::Zero())
        : friction_(friction), position_(position), previous_position_(position) {}
    virtual ~Collider() = default;

    virtual void resolve(Solver& solver, double dt, double thickness) = 0;
    // Base move: shift the current placement into the previous one, then take the new one.
    virtual void move(const Vector3d& new_position, const Quaternion& new_rotation) {
        previous_position_ = position_;
        previous_rotation_ = rotation_;
        position_ = new_position;
        rotation_ = new_rotation;
    }

    double get_friction() const { return friction_; }
    void set_friction(double friction) { friction_ = friction; }
    const std::string& get_name() const { return name_; }
    void set_name(const std::string& name) { name_ = name; }
    const Vector3d& get_position() const { return position_; }
    const Quaternion& get_rotation() const { return rotation_; }
    const Vector3d& get_previous_position() const { return previous_position_; }
    const Quaternion& get_previous_rotation() const { return previous_rotation_; }

    // Sets both placements directly, bypassing move(); used when restoring saved state.
    void set_placement(const Vector3d& position, const Quaternion& rotation,
                       const Vector3d& previous_position, const Quaternion& previous_rotation) {
        position_ = position;
        rotation_ = rotation;
        previous_position_ = previous_position;
        previous_rotation_ = previous_rotation;
    }

protected:
    // The motion of the last move, as seen by a substep of length dt.
    ColliderMotion motion(double dt) const {
        return placement_motion(previous_position_, previous_rotation_, position_, rotation_, dt);
    }
    // Moves the particle to `pushed` and applies this collider's friction.
    void push_out(Particle& particle, const Vector3d& pushed, const Vector3d& normal,
                  const ColliderMotion& motion, double dt) const {
        particle.position = pushed;
        apply_contact_friction(particle, pushed, normal, position_, motion, friction_, dt);
    }

    double friction_;
    Vector3d position_;
    Quaternion rotation_ = identity_rotation();
    Vector3d previous_position_;
    Quaternion previous_rotation_ = identity_rotation();
    std::string name_;
};

}  // namespace Brova
