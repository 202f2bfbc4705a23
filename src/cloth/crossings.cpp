#include "cloth/crossings.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace Brova {

namespace {

struct CellKey {
    std::int64_t x, y, z;
    bool operator==(const CellKey& o) const { return x == o.x && y == o.y && z == o.z; }
};

struct CellHash {
    std::size_t operator()(const CellKey& k) const {
        return static_cast<std::size_t>(k.x * 73856093LL ^ k.y * 19349663LL ^ k.z * 83492791LL);
    }
};

// A cell coordinate, clamped so that a far or non-finite position cannot overflow.
std::int64_t cell_of(double x, double inverse) {
    const double c = std::floor(x * inverse);
    if (!(c > -1e15)) return -1000000000000000LL;
    if (!(c < 1e15)) return 1000000000000000LL;
    return static_cast<std::int64_t>(c);
}

}  // namespace

bool segment_crosses_triangle(const Vector3d& p, const Vector3d& q, const Vector3d& a,
                              const Vector3d& b, const Vector3d& c) {
    const Vector3d n = (b - a).cross(c - a);
    const double dp = n.dot(p - a), dq = n.dot(q - a);
    if (!(dp > 0.0 && dq < 0.0) && !(dp < 0.0 && dq > 0.0)) return false;
    const Vector3d x = p + (dp / (dp - dq)) * (q - p);
    // Inside: on the inner side of every edge.
    const double s0 = n.dot((b - a).cross(x - a));
    const double s1 = n.dot((c - b).cross(x - b));
    const double s2 = n.dot((a - c).cross(x - c));
    return (s0 >= 0.0 && s1 >= 0.0 && s2 >= 0.0) || (s0 <= 0.0 && s1 <= 0.0 && s2 <= 0.0);
}

void find_crossings(const Vector3d* x, const std::vector<std::array<std::int32_t, 3>>& triangles,
                    std::vector<Crossing>& out) {
    out.clear();
    if (triangles.empty()) return;
    // The unique edges, and a cell size of the mean edge length.
    std::vector<std::pair<std::int32_t, std::int32_t>> edges;
    edges.reserve(triangles.size() * 3);
    double length = 0.0;
    for (const auto& t : triangles) {
        for (int k = 0; k < 3; ++k) {
            const std::int32_t a = t[k], b = t[(k + 1) % 3];
            edges.emplace_back(std::min(a, b), std::max(a, b));
            length += (x[a] - x[b]).norm();
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    const double cell = length / static_cast<double>(3 * triangles.size());
    if (!(cell > 0.0) || !std::isfinite(cell)) return;
    const double inverse = 1.0 / cell;
    // Triangles by the cells their boxes cover (a box spanning many cells counts once per
    // cell; a sliver across the scene is rare and only slow).
    std::unordered_map<CellKey, std::vector<std::int32_t>, CellHash> grid;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const auto& t = triangles[i];
        const Vector3d lo = x[t[0]].cwiseMin(x[t[1]]).cwiseMin(x[t[2]]);
        const Vector3d hi = x[t[0]].cwiseMax(x[t[1]]).cwiseMax(x[t[2]]);
        if (!lo.allFinite() || !hi.allFinite()) continue;
        const std::int64_t x0 = cell_of(lo.x(), inverse), x1 = cell_of(hi.x(), inverse);
        const std::int64_t y0 = cell_of(lo.y(), inverse), y1 = cell_of(hi.y(), inverse);
        const std::int64_t z0 = cell_of(lo.z(), inverse), z1 = cell_of(hi.z(), inverse);
        if ((x1 - x0 + 1) * (y1 - y0 + 1) * (z1 - z0 + 1) > 4096) continue;
        for (std::int64_t cx = x0; cx <= x1; ++cx) {
            for (std::int64_t cy = y0; cy <= y1; ++cy) {
                for (std::int64_t cz = z0; cz <= z1; ++cz) {
                    grid[CellKey{cx, cy, cz}].push_back(static_cast<std::int32_t>(i));
                }
            }
        }
    }
    std::vector<std::int32_t> seen(triangles.size(), -1);
    std::vector<std::int32_t> hits;
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const auto [a, b] = edges[e];
        const Vector3d lo = x[a].cwiseMin(x[b]), hi = x[a].cwiseMax(x[b]);
        if (!lo.allFinite() || !hi.allFinite()) continue;
        const std::int64_t x0 = cell_of(lo.x(), inverse), x1 = cell_of(hi.x(), inverse);
        const std::int64_t y0 = cell_of(lo.y(), inverse), y1 = cell_of(hi.y(), inverse);
        const std::int64_t z0 = cell_of(lo.z(), inverse), z1 = cell_of(hi.z(), inverse);
        if ((x1 - x0 + 1) * (y1 - y0 + 1) * (z1 - z0 + 1) > 4096) continue;
        hits.clear();
        for (std::int64_t cx = x0; cx <= x1; ++cx) {
            for (std::int64_t cy = y0; cy <= y1; ++cy) {
                for (std::int64_t cz = z0; cz <= z1; ++cz) {
                    const auto found = grid.find(CellKey{cx, cy, cz});
                    if (found == grid.end()) continue;
                    for (const std::int32_t i : found->second) {
                        if (seen[i] == static_cast<std::int32_t>(e)) continue;
                        seen[i] = static_cast<std::int32_t>(e);
                        const auto& t = triangles[i];
                        if (t[0] == a || t[1] == a || t[2] == a || t[0] == b || t[1] == b ||
                            t[2] == b) {
                            continue;
                        }
                        if (segment_crosses_triangle(x[a], x[b], x[t[0]], x[t[1]], x[t[2]])) {
                            hits.push_back(i);
                        }
                    }
                }
            }
        }
        std::sort(hits.begin(), hits.end());
        for (const std::int32_t i : hits) out.push_back({a, b, i});
    }
}

}  // namespace Brova
