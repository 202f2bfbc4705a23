#pragma once

#include <algorithm>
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

// Coulomb friction in position form (the fabric model's rule) for a particle just pushed from
// `before` to `pushed` along the unit `normal`, the surface having moved by `surface_step` over
// the substep: the particle's displacement along the surface relative to it is undone when it
// is within static_friction x the depth the push removed (the particle sticks), and shortened
// by kinetic_friction x that depth otherwise. Resting on a slope, the depth is g cos(a) h^2
// and the pull along it g sin(a) h^2 per substep of length h, so a particle sticks below the
// friction angle and slides with g (sin a - mu cos a) above it, at any substep length. Only
// the position moves: the Verlet velocity follows from it.
void apply_coulomb_friction(Particle& particle, const Vector3d& before, const Vector3d& pushed,
                            const Vector3d& normal, const Vector3d& surface_step,
                            double static_friction, double kinetic_friction);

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
    // resolve() for particles that started this substep at `starts` (one per particle): a
    // particle whose path from there crossed the surface, the collider's own motion counted,
    // ends on the side it came from, `thickness` (at least kSurfaceGap) off the surface where
    // it crossed; every other particle is resolved exactly as resolve() would. The base form
    // is resolve() (a one-sided shape needs no more).
    virtual void resolve_swept(ParticleSpan particles, const Vector3d* starts, double dt,
                               double thickness) {
        (void)starts;
        resolve(particles, dt, thickness);
    }
    // A particle stopped where its path crossed a surface at zero thickness is left this far
    // off it, so that the next substep's path starts on a known side.
    static constexpr double kSurfaceGap = 1e-5;
    // Base move: take the new placement. The previous one stays where the last update left
    // it, so several moves before one update add up to a single motion over that frame.
    virtual void move(const Vector3d& new_position, const Quaternion& new_rotation) {
        position_ = new_position;
        rotation_ = new_rotation;
    }

    // Called by the solver around one update of length frame_length: begin_frame turns the
    // pending move into a velocity, begin_substep places the geometry for the substep that
    // leaves `remaining` (a fraction of the frame) still to come, end_frame settles the collider.
    // `start` is the fraction of the frame still to come when the substep begins (the
    // swept contact tests the paths between the two placements); -1: the substep has no
    // length of its own.
    void begin_frame(double frame_length);
    void begin_substep(double remaining, double start = -1.0);
    void end_frame();
    // Where a point of the current geometry stands in this substep (itself between updates).
    Vector3d substep_point(const Vector3d& current) const { return sweep_.from_current(current); }
    // Whether the collider was moved since the last update ended.
    bool has_pending_move() const {
        return position_ != previous_position_ || rotation_.coeffs() != previous_rotation_.coeffs();
    }

    double get_friction() const { return friction_; }
    void set_friction(double friction) { friction_ = friction; }
    // The friction that holds a particle at rest under Coulomb's rule; negative: the friction
    // above, which is then the kinetic one.
    double get_static_friction() const {
        return static_friction_ < 0.0 ? friction_ : static_friction_;
    }
    void set_static_friction(double friction) { static_friction_ = friction; }
    // Coulomb's rule (apply_coulomb_friction) instead of the damping of the tangential motion
    // (apply_contact_friction): the solver of the fabric model switches it on for its frames.
    void set_coulomb_friction(bool on) { coulomb_ = on; }
    bool get_coulomb_friction() const { return coulomb_; }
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
    // What a kind adds to begin_frame, begin_substep and end_frame (`start`: the fraction of
    // the frame still to come when the substep starts).
    virtual void frame_begun(double frame_length) { (void)frame_length; }
    virtual void substep_begun(double remaining, double start) {
        (void)remaining;
        (void)start;
    }
    virtual void frame_ended() {}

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
    // resolve_particles for a solid shape given by its signed distance (`distance`: point in
    // current geometry -> distance to the surface, negative inside, never more than the true
    // distance): a particle whose path into this substep's placement reached entry_depth()
    // from farther out is stopped there, and `contact` places it from there.
    template <class Distance, class Contact>
    void resolve_solid_swept(ParticleSpan particles, const Vector3d* starts, double dt,
                             double thickness, Distance&& distance, Contact&& contact) const {
        Vector3d pushed;
        Vector3d normal;
        Vector3d entry;
        const double reach = std::max(thickness, kSurfaceGap);
        const double level = entry_depth(thickness);
        const auto above = [&](const Vector3d& p) { return distance(p) - level; };
        for (std::size_t i = 0; i < particles.size(); ++i) {
            Particle& p = particles[i];
            const Vector3d end = sweep_.to_current(p.position);
            if (first_entry(start_.to_current(starts[i]), end, above, entry) &&
                contact(entry, reach, pushed, normal)) {
                push_out(p, sweep_.from_current(pushed), sweep_.direction_from_current(normal), dt);
                continue;
            }
            if (!contact(end, thickness, pushed, normal)) continue;
            push_out(p, sweep_.from_current(pushed), sweep_.direction_from_current(normal), dt);
        }
    }
    // How near the surface a path may come before the swept contact stops it: the surface
    // itself at zero thickness, else halfway into the thickness. A particle held at the
    // thickness that slides along the surface never gets that deep, and one stopped there
    // is still nearer its own side than any other, so pushing it out keeps that side.
    static double entry_depth(double thickness) { return 0.5 * thickness; }
    // Conservative advancement along a -> b: steps by `distance` (to the level being tested;
    // never more than the true distance), which the path cannot reach within. False when a
    // is not beyond the level or the path does not reach it.
    template <class Distance>
    static bool first_entry(const Vector3d& a, const Vector3d& b, Distance&& distance,
                            Vector3d& entry) {
        constexpr int kMaxSteps = 64;
        constexpr double kReached = 1e-8;  // well inside kSurfaceGap
        double d = distance(a);
        const double length = (b - a).norm();
        if (!(d > kReached) || !(length > 0.0) || d >= length) return false;
        double t = 0.0;
        for (int step = 0; step < kMaxSteps; ++step) {
            t += d / length;
            if (!(t < 1.0)) return false;
            entry = a + t * (b - a);
            d = distance(entry);
            if (d <= kReached) return true;
        }
        // A path grazing the level: left to the end-of-substep test.
        return false;
    }
    // The pose the substep started at (the previous substep's, the previous placement for the
    // first).
    const SweepPose& start_pose() const { return start_; }
    const SweepPose& substep_pose() const { return sweep_; }
    bool moving() const { return moving_; }

    // Moves the particle to `pushed` and applies this collider's friction.
    void push_out(Particle& particle, const Vector3d& pushed, const Vector3d& normal,
                  double dt) const {
        if (coulomb_) {
            Vector3d step = Vector3d::Zero();
            if (moving_) step = surface_motion_at(frame_motion_, sweep_.center, pushed) * dt;
            apply_coulomb_friction(particle, particle.position, pushed, normal, step,
                                   get_static_friction(), friction_);
            return;
        }
        particle.position = pushed;
        apply_contact_friction(particle, pushed, normal, sweep_.center, frame_motion_, moving_,
                               friction_, dt);
    }
    static Vector3d surface_motion_at(const ColliderMotion& motion, const Vector3d& center,
                                      const Vector3d& point) {
        return motion.linear + motion.angular.cross(point - center);
    }

    double friction_;
    double static_friction_ = -1.0;
    bool coulomb_ = false;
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
    SweepPose start_;

    SweepPose pose_at(double remaining) const;
};

}  // namespace Brova
