#include "constraints/membrane_set.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Brova {

namespace {

constexpr double kNoStiffness = std::numeric_limits<double>::infinity();
// Below this share of its length the warp lies across the triangle's plane.
constexpr double kMinInPlaneWarp = 1e-6;
// Twice a triangle's area below this times its longest squared edge: a sliver with no frame.
constexpr double kMinShape = 1e-9;
// A strain column shorter than this (a triangle crushed to a line) has no direction.
constexpr double kMinColumn = 1e-9;
constexpr double kMinDenominator = 1e-12;

struct Corners {
    Vector3d* x[3];
    double w[3];
};

// The projection of one strain measure: C and its gradients at the three corners.
void project(Corners& c, double constraint, const Vector3d (&grad)[3], double alpha,
             double& lambda) {
    const double denominator = c.w[0] * grad[0].squaredNorm() + c.w[1] * grad[1].squaredNorm() +
                               c.w[2] * grad[2].squaredNorm() + alpha;
    if (!(denominator > kMinDenominator)) return;
    const double dlambda = (-constraint - alpha * lambda) / denominator;
    lambda += dlambda;
    for (int k = 0; k < 3; ++k) *c.x[k] += c.w[k] * dlambda * grad[k];
}

Vector3d column(const Corners& c, const std::array<double, 3>& weights) {
    return weights[0] * *c.x[0] + weights[1] * *c.x[1] + weights[2] * *c.x[2];
}

// Stretch of one column: C = |f| - 1, dC/dx_k = weight_k f / |f|. False: no direction.
bool stretch(const Corners& c, const std::array<double, 3>& weights, double& constraint,
             Vector3d (&grad)[3]) {
    const Vector3d f = column(c, weights);
    const double len = f.norm();
    if (len < kMinColumn) return false;
    const Vector3d dir = f / len;
    constraint = len - 1.0;
    for (int k = 0; k < 3; ++k) grad[k] = weights[k] * dir;
    return true;
}

// Shear: C = cosine of the angle between the warp and weft columns (the sine of the shear
// angle), dC/dfu = (v - C u) / |fu| and likewise for fv, u and v the unit columns.
bool shear(const Corners& c, const MembraneSet::Row& r, double& constraint, Vector3d (&grad)[3]) {
    const Vector3d fu = column(c, r.warp);
    const Vector3d fv = column(c, r.weft);
    const double lu = fu.norm();
    const double lv = fv.norm();
    if (lu < kMinColumn || lv < kMinColumn) return false;
    const Vector3d u = fu / lu;
    const Vector3d v = fv / lv;
    constraint = u.dot(v);
    const Vector3d du = (v - constraint * u) / lu;
    const Vector3d dv = (u - constraint * v) / lv;
    for (int k = 0; k < 3; ++k) grad[k] = r.warp[k] * du + r.weft[k] * dv;
    return true;
}

// Measures component j of row r at the corners' current positions.
bool measure(const Corners& c, const MembraneSet::Row& r, int j, double& constraint,
             Vector3d (&grad)[3]) {
    switch (j) {
        case 0:
            return stretch(c, r.warp, constraint, grad);
        case 1:
            return stretch(c, r.weft, constraint, grad);
        default:
            return shear(c, r, constraint, grad);
    }
}

}  // namespace

bool MembraneSet::add(std::array<std::int32_t, 3> corners, const std::array<Vector3d, 3>& rest,
                      const Vector3d& warp, double warp_stiffness, double weft_stiffness,
                      double shear_stiffness) {
    const Vector3d e1 = rest[1] - rest[0];
    const Vector3d e2 = rest[2] - rest[0];
    const Vector3d n = e1.cross(e2);
    const double twice_area = n.norm();
    const double longest = std::max({e1.squaredNorm(), e2.squaredNorm(), (e2 - e1).squaredNorm()});
    if (!(twice_area > kMinShape * longest)) return false;
    const Vector3d unit_n = n / twice_area;
    Vector3d u = warp - warp.dot(unit_n) * unit_n;
    if (!(u.norm() > kMinInPlaneWarp * warp.norm())) return false;
    u.normalize();
    const Vector3d v = unit_n.cross(u);
    // Rest shape in the material frame, Dm = [X1 X2]; F = [e1 e2] Dm^-1.
    const double a = e1.dot(u), b = e2.dot(u), c = e1.dot(v), d = e2.dot(v);
    const double det = a * d - b * c;
    const double i00 = d / det, i01 = -b / det, i10 = -c / det, i11 = a / det;
    const double area = 0.5 * twice_area;
    auto compliance = [area](double stiffness) {
        return stiffness > 0.0 && std::isfinite(stiffness) ? 1.0 / (stiffness * area)
                                                           : kNoStiffness;
    };
    Row row;
    row.p = corners;
    row.warp = {-(i00 + i10), i00, i10};
    row.weft = {-(i01 + i11), i01, i11};
    row.compliance = {compliance(warp_stiffness), compliance(weft_stiffness),
                      compliance(shear_stiffness)};
    row.alpha = {0.0, 0.0, 0.0};
    row.lambda = {0.0, 0.0, 0.0};
    rows_.push_back(row);
    coloured_ = false;
    return true;
}

void MembraneSet::clear() {
    rows_.clear();
    group_start_.clear();
    coloured_ = false;
}

void MembraneSet::colour() {
    if (coloured_) return;
    std::int32_t top = -1;
    for (const Row& r : rows_) top = std::max({top, r.p[0], r.p[1], r.p[2]});
    // Colours each particle's triangles already hold, as bits (a cloth's particle sits in a
    // handful of triangles, so first fit needs few colours; beyond 64, more words).
    std::vector<std::vector<std::uint64_t>> taken(static_cast<std::size_t>(top + 1));
    std::vector<int> colour_of(rows_.size());
    int colours = 0;
    for (std::size_t k = 0; k < rows_.size(); ++k) {
        int colour = 0;
        for (;; ++colour) {
            const std::size_t word = static_cast<std::size_t>(colour) / 64;
            const std::uint64_t bit = std::uint64_t{1} << (colour % 64);
            bool free = true;
            for (const std::int32_t i : rows_[k].p) {
                const auto& t = taken[i];
                if (word < t.size() && (t[word] & bit)) free = false;
            }
            if (free) break;
        }
        const std::size_t word = static_cast<std::size_t>(colour) / 64;
        for (const std::int32_t i : rows_[k].p) {
            auto& t = taken[i];
            if (t.size() <= word) t.resize(word + 1, 0);
            t[word] |= std::uint64_t{1} << (colour % 64);
        }
        colour_of[k] = colour;
        colours = std::max(colours, colour + 1);
    }
    std::vector<Row> sorted;
    sorted.reserve(rows_.size());
    group_start_.assign(1, 0);
    for (int g = 0; g < colours; ++g) {
        for (std::size_t k = 0; k < rows_.size(); ++k) {
            if (colour_of[k] == g) sorted.push_back(rows_[k]);
        }
        group_start_.push_back(static_cast<long long>(sorted.size()));
    }
    rows_.swap(sorted);
    coloured_ = true;
}

void MembraneSet::set_step(double h) {
    for (Row& r : rows_) {
        for (int j = 0; j < 3; ++j) r.alpha[j] = r.compliance[j] / (h * h);
    }
}

void MembraneSet::solve(std::size_t g, long long begin, long long end, Particle* p, bool first) {
    Row* rows = rows_.data() + group_start_[g];
    for (long long k = begin; k < end; ++k) {
        Row& r = rows[k];
        Corners c;
        for (int i = 0; i < 3; ++i) {
            Particle& q = p[r.p[i]];
            c.x[i] = &q.position;
            c.w[i] = q.inverse_mass;
        }
        if (first) r.lambda = {0.0, 0.0, 0.0};
        double constraint = 0.0;
        Vector3d grad[3];
        for (int j = 0; j < 3; ++j) {
            if (!std::isfinite(r.alpha[j]) || !measure(c, r, j, constraint, grad)) continue;
            project(c, constraint, grad, r.alpha[j], r.lambda[j]);
        }
    }
}

}  // namespace Brova
