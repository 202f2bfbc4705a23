#include "forces/aerodynamic_force.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "math/particle.h"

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

void AerodynamicForce::validate(std::size_t particle_count) const {
    const std::size_t count = particle_count;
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

void AerodynamicForce::apply(int phase, ParticleSpan particles, double h, int part, int parts) {
    // The solver validates the faces once per frame, before the first substep.
    if (h < kMinStep) return;
    switch (phase) {
        case kAdvance:
            if (part == 0) {
                elapsed_time_ += h;
                if (incidence_start_.empty()) build_incidence();
            }
            break;
        case kFaces:
            compute_face_forces(particles.data(), gust_factor(elapsed_time_) * wind_velocity_, h,
                                part, parts);
            break;
        default:
            gather_face_forces(particles.data(), part, parts);
            break;
    }
}

void AerodynamicForce::build_incidence() {
    std::size_t particle_span = 0;
    for (const AeroFace& f : faces_) {
        for (const std::int32_t id : {f.a, f.b, f.c}) {
            particle_span = std::max(particle_span, static_cast<std::size_t>(id) + 1);
        }
    }
    // Counting sort by particle: walking the faces in order leaves each list ascending.
    incidence_start_.assign(particle_span + 1, 0);
    for (const AeroFace& f : faces_) {
        for (const std::int32_t id : {f.a, f.b, f.c}) ++incidence_start_[id + 1];
    }
    for (std::size_t i = 0; i < particle_span; ++i) incidence_start_[i + 1] += incidence_start_[i];
    incident_faces_.resize(incidence_start_.back());
    std::vector<std::size_t> next(incidence_start_.begin(), incidence_start_.end() - 1);
    for (std::size_t k = 0; k < faces_.size(); ++k) {
        const AeroFace& f = faces_[k];
        for (const std::int32_t id : {f.a, f.b, f.c}) {
            incident_faces_[next[id]++] = static_cast<std::int32_t>(k);
        }
    }
    face_forces_.resize(faces_.size());
}

void AerodynamicForce::compute_face_forces(const Particle* p, const Vector3d& wind, double h,
                                           int part, int parts) {
    const AeroFace* faces = faces_.data();
    Vector3d* out = face_forces_.data();
    const double rho = air_density_;
    const long long count = static_cast<long long>(faces_.size());
    const auto [first, last] = share_of(count, part, parts);
    for (long long k = first; k < last; ++k) {
        const Particle& a = p[faces[k].a];
        const Particle& b = p[faces[k].b];
        const Particle& c = p[faces[k].c];
        const Vector3d mean_velocity =
            ((a.position - a.old_position) / h + (b.position - b.old_position) / h +
             (c.position - c.old_position) / h) /
            3.0;
        out[k] = face_force(a.position, b.position, c.position, mean_velocity - wind, rho) / 3.0;
    }
}

void AerodynamicForce::gather_face_forces(Particle* p, int part, int parts) const {
    // Each particle sums its faces' shares itself, in ascending face order: the sum rounds
    // the same way on any thread count, and as a single thread adding face by face would.
    const Vector3d* shares = face_forces_.data();
    const std::size_t* start = incidence_start_.data();
    const std::int32_t* incident = incident_faces_.data();
    const long long count = static_cast<long long>(incidence_start_.size()) - 1;
    const auto [first, last] = share_of(count, part, parts);
    for (long long i = first; i < last; ++i) {
        Particle& particle = p[i];
        for (std::size_t n = start[i]; n < start[i + 1]; ++n) {
            const Vector3d& share = shares[incident[n]];
            // A face without drag adds nothing, not even a signed zero.
            if (share.isZero(0.0)) continue;
            particle.force += particle.inverse_mass * share;
        }
    }
}

}  // namespace Brova
