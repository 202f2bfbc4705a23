#pragma once

#include <string>

#include "core/math_types.h"

namespace Brova {

class Solver;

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
    double friction_;
    Vector3d position_;
    Quaternion rotation_ = identity_rotation();
    Vector3d previous_position_;
    Quaternion previous_rotation_ = identity_rotation();
    std::string name_;
};

}  // namespace Brova
