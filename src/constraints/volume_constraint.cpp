#include "constraints/volume_constraint.h"

#include <algorithm>
#include <cmath>

namespace Brova {

namespace {
// Relative volume errors below this are treated as satisfied.
constexpr double kMinVolumeError = 1e-6;
// Gradient components within this of zero leave a particle where it is.
constexpr double kMinGradientComponent = 1e-12;
// With all particles immovable and no compliance the update has no denominator.
constexpr double kMinVolumeDenominator = 1e-12;

double signed_volume(const std::vector<Triangle>& triangles, const Particle* p) {
    double sum = 0.0;
    for (const Triangle& t : triangles) {
        sum += p[t.a].position.dot(p[t.b].position.cross(p[t.c].position));
    }
    return sum / 6.0;
}
}  // namespace

double VolumeConstraint::enclosed_volume(const std::vector<Triangle>& triangles,
                                         const std::vector<Particle>& particles) {
    return std::abs(signed_volume(triangles, particles.data()));
}

VolumeConstraint::VolumeConstraint(std::vector<Triangle> triangles,
                                   const std::vector<Particle>& particles, double compliance)
    : Constraint(compliance), triangles_(std::move(triangles)) {
    rest_volume_ = enclosed_volume(triangles_, particles);
    for (const Triangle& t : triangles_) {
        touched_.insert(touched_.end(), {t.a, t.b, t.c});
    }
    std::sort(touched_.begin(), touched_.end());
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    auto slot = [this](int id) {
        return static_cast<int>(std::lower_bound(touched_.begin(), touched_.end(), id) -
                                touched_.begin());
    };
    corner_slots_.reserve(triangles_.size());
    for (const Triangle& t : triangles_) corner_slots_.push_back({slot(t.a), slot(t.b), slot(t.c)});
    gradient_.resize(touched_.size());
}

void VolumeConstraint::solve(ParticleSpan particles, double h) {
    // An open or flat surface encloses nothing: the relative error has no meaning.
    if (!(rest_volume_ > 0.0) || !std::isfinite(rest_volume_)) return;
    Particle* p = particles.data();
    const double signed_v = signed_volume(triangles_, p);
    const double c = std::abs(signed_v) / rest_volume_ - 1.0;
    if (std::abs(c) < kMinVolumeError) return;

    std::fill(gradient_.begin(), gradient_.end(), Vector3d::Zero());
    for (std::size_t k = 0; k < triangles_.size(); ++k) {
        const Triangle& t = triangles_[k];
        const std::array<int, 3>& s = corner_slots_[k];
        const Vector3d& xa = p[t.a].position;
        const Vector3d& xb = p[t.b].position;
        const Vector3d& xc = p[t.c].position;
        gradient_[s[0]] += xb.cross(xc) / 6.0;
        gradient_[s[1]] += xc.cross(xa) / 6.0;
        gradient_[s[2]] += xa.cross(xb) / 6.0;
    }
    // The constraint acts on |V|: an inward-wound surface flips the gradient.
    const double scale = (signed_v < 0.0 ? -1.0 : 1.0) / rest_volume_;

    const double alpha = compliance_ / (h * h);
    double s = alpha;
    for (std::size_t k = 0; k < touched_.size(); ++k) {
        s += p[touched_[k]].inverse_mass * (scale * gradient_[k]).squaredNorm();
    }
    if (s < kMinVolumeDenominator) return;
    const double dlambda = (-c - alpha * lambda()) / s;
    lambda() += dlambda;
    for (std::size_t k = 0; k < touched_.size(); ++k) {
        if ((gradient_[k].array().abs() <= kMinGradientComponent).all()) continue;
        Particle& q = p[touched_[k]];
        q.position += q.inverse_mass * dlambda * scale * gradient_[k];
    }
}

}  // namespace Brova
