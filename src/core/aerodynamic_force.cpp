#include "core/aerodynamic_force.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/parallel.h"
#include "core/solver.h"

namespace Brova {

namespace {
// Steps shorter than this give no usable velocity estimate; the force then does nothing.
constexpr double kMinStep = 1e-6;
// Faces moving slower than this relative to the wind feel no drag.
constexpr double kMinRelativeSpeed = 1e-4;
// Faces smaller than this have no reliable normal.
constexpr double kMinFaceArea = 1e-6;
}  // namespace

double AerodynamicForce::gust_factor(double t) {
    return 0.5 * std::sin(5.0 * t) + 0.5 + 1.0;
}

Vector3d AerodynamicForce::face_force(const Vector3d& xa, const Vector3d& xb, const Vector3d& xc,
                                      const Vector3d& velocity, double air_density) {
    const double speed = velocity.norm();
    if (speed < kMinRelativeSpeed) return Vector3d::Zero();
    const Vector3d n = (xb - xa).cross(xc - xa);
    const double n_len = n.norm();
    const double area = 0.5 * n_len;
    if (area < kMinFaceArea) return Vector3d::Zero();
    const Vector3d normal = n / n_len;
    // Drag 0.5 rho |v|^2 A, projected on the normal: only the normal motion is resisted.
    const double f = (normal.dot(velocity) / speed) * (-0.5 * air_density * speed * speed * area);
    return f * normal;
}

void AerodynamicForce::validate(const Solver& solver) const {
    const std::size_t count = solver.particle_count();
    for (const AeroFace& f : faces_) {
        for (const std::int32_t id : {f.a, f.b, f.c}) {
            if (id < 0 || static_cast<std::size_t>(id) >= count) {
                throw std::out_of_range("aerodynamic face index " + std::to_string(id) +
                                        " out of range for " + std::to_string(count) +
                                        " particles");
            }
        }
    }
}

void AerodynamicForce::apply(Solver& solver, double h) {
    // The solver validates the faces once per frame, before the first substep.
    if (h < kMinStep) return;
    elapsed_time_ += h;
    const Vector3d wind = gust_factor(elapsed_time_) * wind_velocity_;
    const double rho = air_density_;

    Particle* p = solver.get_particles().data();
    const AeroFace* faces = faces_.data();
    const long long count = static_cast<long long>(faces_.size());
#pragma omp parallel for schedule(static) if (count >= kMinParallelItems)
    for (long long k = 0; k < count; ++k) {
        Particle& a = p[faces[k].a];
        Particle& b = p[faces[k].b];
        Particle& c = p[faces[k].c];
        const Vector3d mean_velocity =
            ((a.position - a.old_position) / h + (b.position - b.old_position) / h +
             (c.position - c.old_position) / h) /
            3.0;
        const Vector3d force =
            face_force(a.position, b.position, c.position, mean_velocity - wind, rho) / 3.0;
        if (force.isZero(0.0)) continue;
        a.add_force(force);
        b.add_force(force);
        c.add_force(force);
    }
}

}  // namespace Brova
