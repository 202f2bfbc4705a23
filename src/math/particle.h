#pragma once

#include <cstddef>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// One simulated point. Velocity is implicit in (position - old_position).
// `force` holds an acceleration: every added force is pre-multiplied by inverse_mass.
// The constraint projections read a position and an inverse mass and nothing else: the two
// share the record's first 32 bytes, which the alignment keeps within one cache line.
struct alignas(32) Particle {
    Vector3d position = Vector3d::Zero();
    double inverse_mass = 1.0;
    Vector3d old_position = Vector3d::Zero();
    double damping = 0.99;
    Vector3d force = Vector3d::Zero();

    Particle() = default;
    explicit Particle(const Vector3d& initial_pos)
        : position(initial_pos), old_position(initial_pos) {}

    // Safe to call from several threads on one particle: each component is an atomic add.
    void add_force(const Vector3d& f) {
        const double fx = inverse_mass * f.x();
        const double fy = inverse_mass * f.y();
        const double fz = inverse_mass * f.z();
        atomic_add(force[0], fx);
        atomic_add(force[1], fy);
        atomic_add(force[2], fz);
    }

    static void atomic_add(double& target, double value) {
        double expected;
        __atomic_load(&target, &expected, __ATOMIC_RELAXED);
        double desired = expected + value;
        while (!__atomic_compare_exchange(&target, &expected, &desired, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED)) {
            desired = expected + value;
        }
    }

    // Damped position Verlet; immovable particles only drop their force and velocity.
    void integrate(double dt) { verlet(dt, damping); }

    // Verlet without damping: the fabric model damps each piece's deformation instead, so free
    // fall and rigid swinging keep their speed.
    void integrate_undamped(double dt) { verlet(dt, 1.0); }

    // One position Verlet step keeping `retention` of the last step's displacement.
    void verlet(double dt, double retention) {
        if (inverse_mass <= 0.0) {
            force.setZero();
            old_position = position;
            return;
        }
        const Vector3d x = position;
        position = x + (x - old_position) * retention + force * (dt * dt);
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

// The particle records a constraint, force or collider works on: the solver's storage, seen
// without the solver. Indices are global particle ids.
class ParticleSpan {
public:
    ParticleSpan(Particle* data, std::size_t size) : data_(data), size_(size) {}
    // Views a vector's storage; the view is invalid once the vector reallocates.
    ParticleSpan(std::vector<Particle>& particles)  // NOLINT: implicit on purpose
        : data_(particles.data()), size_(particles.size()) {}

    Particle* data() const { return data_; }
    std::size_t size() const { return size_; }
    Particle& operator[](std::size_t i) const { return data_[i]; }
    Particle* begin() const { return data_; }
    Particle* end() const { return data_ + size_; }

private:
    Particle* data_;
    std::size_t size_;
};

}  // namespace Brova
