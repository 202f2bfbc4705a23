#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "math/math_types.h"
#include "math/particle.h"

namespace Brova {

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
// part and (1 - friction) of its tangential part, and the surface's own displacement over dt
// is then added back when `moving` (a still surface has none to add). Friction 0 leaves the
// particle's motion alone; friction 1 makes it move with the surface. Inverse mass is not
// consulted.
void apply_contact_friction(Particle& particle, const Vector3d& pushed, const Vector3d& normal,
                            const Vector3d& collider_position, const ColliderMotion& motion,
                            bool moving, double friction, double dt);

// Where a moving collider stands during one substep: its current placement taken back by the
// part of the frame's motion still to come. Maps points between that substep placement and the
// current one, so the shapes only ever test against their current geometry.
struct SweepPose {
    Vector3d center = Vector3d::Zero();  // the collider's reference point in this substep
    Vector3d current_center = Vector3d::Zero();
    Eigen::Matrix3d back = Eigen::Matrix3d::Identity();  // current -> substep orientation
    bool identity = true;

    Vector3d to_current(const Vector3d& p) const {
        return identity ? p : Vector3d(current_center + back.transpose() * (p - center));
    }
    Vector3d from_current(const Vector3d& p) const {
        return identity ? p : Vector3d(center + back * (p - current_center));
    }
    Vector3d direction_from_current(const Vector3d& n) const {
        return identity ? n : Vector3d(back * n);
    }
};

// A rigid obstacle. Keeps particles `thickness` away from its surface and applies
// position-based friction relative to its own motion.
//
// Motion: the previous placement is where the collider stood when the last update ended (or
// when it was made). A move only changes the current placement; the next update spreads the
// change over its frame (velocity = displacement / frame length, the geometry swept through the
// substeps) and then settles the collider, so a collider not moved since has no velocity. The
// two stored placements are thus exactly what a state file needs to resume a pending move.
class Collider {
public:
    explicit Collider(double friction, const Vector3d& position = Vector3d::Zero())
        : friction_(friction), position_(position), previous_position_(position) {}
    virtual ~Collider() = default;

    // Which kind of collider this is (the files and attachments need the kind's own values).
    enum class Shape : std::uint8_t { kSphere, kPlane, kCapsule, kMesh };
    virtual Shape shape() const = 0;

    virtual void resolve(ParticleSpan particles, double dt, double thickness) = 0;
    // Base move: take the new placement. The previous one stays where the last update left
    // it, so several moves before one update add up to a single motion over that frame.
    virtual void move(const Vector3d& new_position, const Quaternion& new_rotation) {
        position_ = new_position;
        rotation_ = new_rotation;
    }

    // Called by the solver around one update of length frame_length: begin_frame turns the
    // pending move into a velocity, begin_substep places the geometry for the substep that
    // leaves `remaining` (a fraction of the frame) still to come, end_frame settles the collider.
    void begin_frame(double frame_length);
    void begin_substep(double remaining);
    void end_frame();
    // Whether the collider was moved since the last update ended.
    bool has_pending_move() const {
        return position_ != previous_position_ || rotation_.coeffs() != previous_rotation_.coeffs();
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
    // Runs `contact` (point in current geometry -> whether it touches, and if so the pushed
    // point and unit normal) for every particle in index order, at this substep's placement,
    // and pushes and rubs the touching ones.
    template <class Contact>
    void resolve_particles(ParticleSpan particles, double dt, Contact&& contact) const {
        Vector3d pushed;
        Vector3d normal;
        for (Particle& p : particles) {
            if (!contact(sweep_.to_current(p.position), pushed, normal)) continue;
            push_out(p, sweep_.from_current(pushed), sweep_.direction_from_current(normal), dt);
        }
    }
    // Moves the particle to `pushed` and applies this collider's friction.
    void push_out(Particle& particle, const Vector3d& pushed, const Vector3d& normal,
                  double dt) const {
        particle.position = pushed;
        apply_contact_friction(particle, pushed, normal, sweep_.center, frame_motion_, moving_,
                               friction_, dt);
    }

    double friction_;
    Vector3d position_;
    Quaternion rotation_ = identity_rotation();
    Vector3d previous_position_;
    Quaternion previous_rotation_ = identity_rotation();
    std::string name_;

private:
    // Transient state of the update in progress; all zero between updates.
    ColliderMotion frame_motion_;
    Vector3d frame_rotation_ = Vector3d::Zero();  // rotation vector of the whole frame's turn
    bool moving_ = false;
    SweepPose sweep_;
};

}  // namespace Brova
