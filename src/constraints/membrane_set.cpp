#include "constraints/membrane_set.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "constraints/membrane_kernel.h"

namespace Brova {

namespace {

constexpr double kNoStiffness = std::numeric_limits<double>::infinity();
// Below this share of its length the warp lies across the triangle's plane.
constexpr double kMinInPlaneWarp = 1e-6;
// Twice a triangle's area below this times its longest squared edge: a sliver with no frame.
constexpr double kMinShape = 1e-9;

using membrane::Columns;
using membrane::Vec;

// N rows' values as one lane value: a row per lane.
template <class T, int N>
T lanes(const double (&v)[N]) {
    if constexpr (N == 1) {
        return v[0];
    } else {
        return T(v[0], v[1]);
    }
}

template <int N, class T>
double lane(const T& x, int n) {
    if constexpr (N == 1) {
        return x;
    } else {
        return n == 0 ? x.lo() : x.hi();
    }
}

// Projects N rows that share no particle at once, lane n for rows[n].
template <class T, int N>
void solve_rows(MembraneSet::Row* const (&rows)[N], Particle* p, bool first) {
    using M = decltype(membrane::lane_ge(T(0.0), T(0.0)));
    double w[3][N], warp[3][N], weft[3][N], x[3][3][N];
    double alpha[3][N], lambda[3][N];
    for (int n = 0; n < N; ++n) {
        MembraneSet::Row& r = *rows[n];
        if (first) r.lambda = {0.0, 0.0, 0.0};
        for (int k = 0; k < 3; ++k) {
            const Particle& q = p[r.p[k]];
            w[k][n] = q.inverse_mass;
            warp[k][n] = r.warp[k];
            weft[k][n] = r.weft[k];
            for (int d = 0; d < 3; ++d) x[k][d][n] = q.position[d];
            alpha[k][n] = r.alpha[k];
            lambda[k][n] = r.lambda[k];
        }
    }
    Columns<T> c;
    T wk[3], uk[3], vk[3];
    c.suu = c.suv = c.svv = T(0.0);
    Vec<T> zero{T(0.0), T(0.0), T(0.0)};
    c.fu = c.fv = zero;
    for (int k = 0; k < 3; ++k) {
        wk[k] = lanes<T>(w[k]);
        uk[k] = lanes<T>(warp[k]);
        vk[k] = lanes<T>(weft[k]);
        const Vec<T> xk{lanes<T>(x[k][0]), lanes<T>(x[k][1]), lanes<T>(x[k][2])};
        c.fu = c.fu + uk[k] * xk;
        c.fv = c.fv + vk[k] * xk;
        c.suu += wk[k] * uk[k] * uk[k];
        c.suv += wk[k] * uk[k] * vk[k];
        c.svv += wk[k] * vk[k] * vk[k];
    }
    T a[3], l[3];
    M stiff[3];
    for (int j = 0; j < 3; ++j) {
        a[j] = lanes<T>(alpha[j]);
        l[j] = lanes<T>(lambda[j]);
        // An infinite alpha (no stiffness) fails the comparison: that lane is skipped.
        stiff[j] = membrane::lane_gt(T(kNoStiffness), a[j]);
    }
    membrane::stretch<true>(c, stiff[0], a[0], l[0]);
    membrane::stretch<false>(c, stiff[1], a[1], l[1]);
    membrane::shear(c, stiff[2], a[2], l[2]);
    for (int k = 0; k < 3; ++k) {
        const Vec<T> move = wk[k] * (uk[k] * c.a + vk[k] * c.b);
        for (int n = 0; n < N; ++n) {
            Particle& q = p[rows[n]->p[k]];
            q.position += Vector3d(lane<N>(move.x, n), lane<N>(move.y, n), lane<N>(move.z, n));
        }
    }
    for (int n = 0; n < N; ++n) {
        for (int j = 0; j < 3; ++j) rows[n]->lambda[j] = lane<N>(l[j], n);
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
    long long k = begin;
#if defined(__SSE2__)
    for (; k + 1 < end; k += 2) {
        Row* const pair[2] = {&rows[k], &rows[k + 1]};
        solve_rows<membrane::Lanes, 2>(pair, p, first);
    }
#endif
    for (; k < end; ++k) {
        Row* const one[1] = {&rows[k]};
        solve_rows<double, 1>(one, p, first);
    }
}

}  // namespace Brova
