#pragma once

#include "core/math_types.h"

namespace Brova {

// One simulated point. Velocity is implicit in (position - old_position).
// `force` holds an acceleration: every added force is pre-multiplied by inverse_mass.
struct Particle {
    Vector3d position = Vector3d::Zero();
    Vector3d old_position = Vector3d::Zero();
    Vector3d force = Vector3d::Zero();
    double inverse_mass = 1.0;
    double damping = 0.99;

    Particle() = default;
    explicit Particle(const Vector3d& initial_pos)
        : position(initial_pos), old_position(initial_pos) {}

    // Safe to call from several threads on one particle: each component is an atomic add.
    void add_force(const Vector3d& f) {
        const double fx = inverse_mass * f.x();
        const double fy = inverse_mass * f.y();
        const double fz = inverse_mass * f.z();
#pragma omp atomic
        force[0] += fx;
#pragma omp atomic
        force[1] += fy;
#pragma omp atomic
        force[2] += fz;
    }

    // Damped position Verlet; immovable particles only drop their force and velocity.
    void integrate(double dt) {
        if (inverse_mass <= 0.0) {
            force.setZero();
            old_position = position;
            return;
        }
        const Vector3d x = position;
        position = x + (x - old_position) * damping + force * (dt * dt);
        old_position = x;
        force.setZero();
    }

    Vector3d get_velocity(double dt) const {
        // Below this the division would amplify rounding noise into huge velocities.
        constexpr double kMinVelocityStep = 1e-7;
        if (dt < kMinVelocityStep) return Vector3d::Zero();
        return (position - old_position) / dt;
    }
};

}  // namespace Brova
