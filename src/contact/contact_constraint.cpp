#include "contact/contact_constraint.h"

#include <algorithm>
#include <cmath>

#include "math/xpbd.h"

namespace Brova {

namespace {
// Both particles immovable and the contact rigid: nothing to solve for.
constexpr double kMinDenominator = 1e-12;
// Squared distance below which two particles count as coincident (1e-6 apart).
constexpr double kMinDistance2 = 1e-12;
// Tangential displacements and velocities this small carry no direction for friction.
constexpr double kMinTangential = 1e-12;
}  // namespace

// Penetration push-apart with position-based static and kinetic friction
// (Macklin et al. 2014, "Unified Particle Physics for Real-Time Applications", 6.1).
void ContactConstraint::solve(ParticleSpan particles, double dt) {
    solve_with(particles, dt, xpbd::step_compliance(compliance_, dt));
}

void ContactConstraint::solve_with(ParticleSpan particles, double dt, double step_compliance) {
    Particle& pa = particles[a_];
    Particle& pb = particles[b_];
    const double wa = pa.inverse_mass;
    const double wb = pb.inverse_mass;
    const double w = wa + wb;
    const double c = step_compliance + w;
    if (c < kMinDenominator) return;

    const Vector3d separation = pa.position - pb.position;
    const double d2 = separation.squaredNorm();
    if (!(d2 < distance_ * distance_) || d2 < kMinDistance2) return;
    const double d = std::sqrt(d2);
    const double dlambda = (distance_ - d) / c;
    const Vector3d n = separation / d;

    const Vector3d relative = (pa.position - pa.old_position) - (pb.position - pb.old_position);
    const Vector3d tangential = relative - relative.dot(n) * n;
    const double tangential_length = tangential.norm();
    // w is 0 only with negative inverse masses; the friction shares are then undefined.
    if (tangential_length > kMinTangential && w != 0.0) {
        if (tangential_length < dlambda * static_friction_) {
            pa.position -= (wa / w) * tangential;
            pb.position += (wb / w) * tangential;
        } else {
            const Vector3d v =
                (pa.position - pa.old_position) / dt - (pb.position - pb.old_position) / dt;
            const Vector3d vt = v - v.dot(n) * n;
            const double vt_length = vt.norm();
            if (vt_length > kMinTangential) {
                const double e = std::min(vt_length, dlambda * kinetic_friction_ / dt);
                const Vector3d u = vt / vt_length;
                pa.old_position += (wa / w) * e * dt * u;
                pb.old_position -= (wb / w) * e * dt * u;
            }
        }
    }

    pa.position += wa * dlambda * n;
    pb.position -= wb * dlambda * n;
}

}  // namespace Brova
