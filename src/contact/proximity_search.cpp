/*
 * Finds the feature pairs close enough to matter, using a hashed grid to avoid testing all against
 * all. In search the leader builds the boxes, reaches and two grids, one for triangles and one for
 * edges; the threads then query them read-only, each with its own scratch and result lists;
 * finally the leader joins the results. A query goes from gather, which yields rough candidates,
 * through a box test to the exact distance. The pair lists and gap lists are filled in step, so
 * one index serves both.
 */
#include "contact/proximity_search.h"

#include <algorithm>
#include <cmath>

#include "contact/displacement_bounds.h"
#include "math/ccd.h"

namespace Brova {

namespace {
// A primitive whose grown box spans more cells than this along an axis is read by every query
// instead of filling the grid.
constexpr std::int64_t kMaxSpan = 6;
// Cells as wide as this many mean edges: a primitive and its reach span one to three a side.
constexpr double kCellEdges = 1.5;

// On each axis at most one of the two differences is positive, and overlap leaves zero. Intervals
// [0, 1] and [3, 4] give 2 and -4, so the gap is 2 and adds 4 to the squared distance.
double box_distance2(const Vector3d& lo1, const Vector3d& hi1, const Vector3d& lo2,
                     const Vector3d& hi2) {
    const Vector3d gap = (lo2 - hi1).cwiseMax(lo1 - hi2).cwiseMax(Vector3d::Zero());
    return gap.squaredNorm();
}

bool shares(const std::array<std::int32_t, 2>& e, const std::array<std::int32_t, 2>& f) {
    return e[0] == f[0] || e[0] == f[1] || e[1] == f[0] || e[1] == f[1];
}

}  // namespace

// Empties the joined results but keeps the grid, the per-thread storage and the search count. Slot
// lists that OffsetResponse::index built from the old pairs no longer match afterwards.
void ProximitySearch::clear() {
    vt_.clear();
    ee_.clear();
    vt_gap_.clear();
    ee_gap_.clear();
}

// Different cells may land in one bucket. That costs extra candidates but loses none, since the
// distance tests of the queries drop the strangers. The casts to unsigned make negative cell
// numbers wrap in a defined way, and the final mask works as a remainder because the bucket count
// is a power of two.
std::uint32_t ProximitySearch::bucket(std::int64_t x, std::int64_t y, std::int64_t z) const {
    std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
    return static_cast<std::uint32_t>(h ^ (h >> 32)) & mask_;
}

// Gives the inclusive range of cells a box touches: with cells 2 wide, an extent from 1 to 5
// covers cells 0 to 2. On false, lo and hi may be partly written and must not be used.
bool ProximitySearch::cells_of(const Box& box, std::int64_t lo[3], std::int64_t hi[3]) const {
    for (int k = 0; k < 3; ++k) {
        // The negated test below also rejects NaN, for which both comparisons are false. It has to
        // come before the casts, as converting a double outside the integer's range is undefined.
        const double a = std::floor(box.lo[k] / cell_), b = std::floor(box.hi[k] / cell_);
        // Far beyond any scene (a blown-up particle): read by every query.
        if (!(std::abs(a) < 1e15 && std::abs(b) < 1e15)) return false;
        lo[k] = static_cast<std::int64_t>(a);
        hi[k] = static_cast<std::int64_t>(b);
        // The range is inclusive, so a difference of 5 is six cells, the most allowed per axis;
        // this bounds the loops in insert and gather to 216 cells.
        if (hi[k] - lo[k] >= kMaxSpan) return false;
    }
    return true;
}

// Serves both passes of the counting sort. With counting set, start collects bucket sizes; without
// it, start is a cursor array that advances with each write. Both passes must see the same box and
// grow, or the writes would not fit the space that was counted.
void ProximitySearch::insert(const Box& box, double grow, std::int32_t id,
                             std::vector<std::int32_t>& start, std::vector<std::int32_t>& entries,
                             std::vector<std::int32_t>& oversize, bool counting) const {
    const Box grown{box.lo.array() - grow, box.hi.array() + grow};
    std::int64_t lo[3], hi[3];
    if (!cells_of(grown, lo, hi)) {
        // Recorded in the counting pass alone, otherwise the second pass would list the primitive
        // twice.
        if (counting) oversize.push_back(id);
        return;
    }
    for (std::int64_t x = lo[0]; x <= hi[0]; ++x) {
        for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
            for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
                const std::uint32_t b = bucket(x, y, z);
                if (counting) {
                    // Counted one place further on, so that the running sum leaves the beginning
                    // of bucket b in start[b].
                    ++start[b + 1];
                } else {
                    entries[start[b]++] = id;
                }
            }
        }
    }
}

// Keeps the boxes ungrown and the reach beside them: the grid is filled with grown boxes, while
// the queries compare the plain boxes with the sum of both reaches.
void ProximitySearch::build_grid(const ContactMesh& mesh, const Vector3d* positions,
                                 const double* reach) {
    const auto& tris = mesh.triangles();
    const auto& edges = mesh.edges();
    tri_box_.resize(tris.size());
    edge_box_.resize(edges.size());
    tri_reach_.resize(tris.size());
    edge_reach_.resize(edges.size());
    for (std::size_t t = 0; t < tris.size(); ++t) {
        const auto& tri = tris[t];
        const Vector3d &a = positions[tri[0]], &b = positions[tri[1]], &c = positions[tri[2]];
        tri_box_[t] = {a.cwiseMin(b).cwiseMin(c), a.cwiseMax(b).cwiseMax(c)};
        tri_reach_[t] = std::max({reach[tri[0]], reach[tri[1]], reach[tri[2]]});
    }
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const Vector3d &a = positions[edges[e][0]], &b = positions[edges[e][1]];
        edge_box_[e] = {a.cwiseMin(b), a.cwiseMax(b)};
        edge_reach_[e] = std::max(reach[edges[e][0]], reach[edges[e][1]]);
    }
    // If the mean edge were zero, the divisions in cells_of would give no finite cell, each
    // primitive would go to the oversize list, and the queries would read them all.
    cell_ = kCellEdges * mesh.mean_edge();
    // Doubles until there are at least four buckets per primitive, which keeps collisions low:
    // 1000 triangles and 1500 edges need 10000, so 16384 buckets and a mask of 16383.
    std::size_t buckets = 1024;
    while (buckets < 4 * (tris.size() + edges.size())) buckets *= 2;
    mask_ = static_cast<std::uint32_t>(buckets - 1);
    // Counting sort into buckets, primitives in ascending order within each.
    auto fill = [&](const std::vector<Box>& boxes, const std::vector<double>& grow,
                    std::vector<std::int32_t>& start, std::vector<std::int32_t>& entries,
                    std::vector<std::int32_t>& oversize) {
        start.assign(buckets + 1, 0);
        oversize.clear();
        for (std::size_t k = 0; k < boxes.size(); ++k) {
            insert(boxes[k], grow[k], static_cast<std::int32_t>(k), start, entries, oversize, true);
        }
        // Sizes 2, 0, 3 are stored as {0, 2, 0, 3} and sum up to {0, 2, 2, 5}: bucket 1 is empty
        // and bucket 2 holds entries 2 to 4. The last value is the total number of entries.
        for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
        entries.resize(static_cast<std::size_t>(start[buckets]));
        std::vector<std::int32_t>& cursor = cursor_;
        // The second pass advances a copy, because gather still needs the untouched bucket
        // beginnings in start.
        cursor.assign(start.begin(), start.end());
        for (std::size_t k = 0; k < boxes.size(); ++k) {
            insert(boxes[k], grow[k], static_cast<std::int32_t>(k), cursor, entries, oversize,
                   false);
        }
    };
    fill(tri_box_, tri_reach_, tri_start_, tri_entries_, tri_oversize_);
    fill(edge_box_, edge_reach_, edge_start_, edge_entries_, edge_oversize_);
}

// Two features within the sum of their reaches have grown boxes that overlap, so they share a cell
// and the lookup finds them. The result is a superset that the caller must narrow down.
void ProximitySearch::gather(const Box& box, double grow, const std::vector<std::int32_t>& start,
                             const std::vector<std::int32_t>& entries,
                             const std::vector<std::int32_t>& oversize, std::size_t count,
                             std::vector<std::int32_t>& stamp, std::int32_t query,
                             std::vector<std::int32_t>& near) const {
    // Each primitive once per query (stamped with it), in the order the buckets hold them.
    near.clear();
    if (stamp.size() < count) stamp.assign(count, -1);
    auto take = [&](std::int32_t k) {
        // A primitive can turn up in several cells, or twice in one bucket when two of its cells
        // collide. The stamp drops repeats without clearing anything between queries; this works
        // because query numbers differ within a search and the initial -1 is none of them.
        if (stamp[k] == query) return;
        stamp[k] = query;
        near.push_back(k);
    };
    std::int64_t lo[3], hi[3];
    if (cells_of({box.lo.array() - grow, box.hi.array() + grow}, lo, hi)) {
        for (std::int64_t x = lo[0]; x <= hi[0]; ++x) {
            for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
                for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
                    const std::uint32_t b = bucket(x, y, z);
                    for (std::int32_t k = start[b]; k < start[b + 1]; ++k) take(entries[k]);
                }
            }
        }
        // These primitives are in no bucket, so they have to be added to each query that uses the
        // grid. The other branch already covers them by reading all count primitives.
        for (const std::int32_t k : oversize) take(k);
    } else {
        // A query too wide for the grid reads every primitive.
        for (std::size_t k = 0; k < count; ++k) take(static_cast<std::int32_t>(k));
    }
}

// Goes through the vertices in ascending order and appends as it goes, so the pairs of one vertex
// stay together. OffsetResponse::solve depends on this when it looks for a vertex's nearest
// triangle.
void ProximitySearch::query_vertices(const ContactMesh& mesh, const Vector3d* positions,
                                     const double* reach, long long begin, long long end,
                                     int rank) {
    const auto& tris = mesh.triangles();
    const auto& tri_start = mesh.triangle_start();
    PerThread& own = threads_[static_cast<std::size_t>(rank)];
    std::vector<std::int32_t>& near = own.near;
    auto& out = own.vt;
    auto& gaps = own.vt_gap;
    for (long long v = begin; v < end; ++v) {
        // Particles on no triangle are no cloth's.
        if (tri_start[v] == tri_start[v + 1]) continue;
        const Vector3d& x = positions[v];
        if (!x.allFinite()) continue;
        gather({x, x}, reach[v], tri_start_, tri_entries_, tri_oversize_, tris.size(),
               own.tri_stamp, static_cast<std::int32_t>(v), near);
        const auto vi = static_cast<std::int32_t>(v);
        for (const std::int32_t t : near) {
            const auto& tri = tris[t];
            // A vertex is at distance zero from its own triangles, so these would pass the test
            // below at any reach.
            if (tri[0] == vi || tri[1] == vi || tri[2] == vi) continue;
            // Both sides may move, so their reaches add up: 0.1 and 0.2 keep pairs up to 0.3
            // apart, the limit included. Comparing squares avoids a root for each candidate.
            const double r = reach[v] + tri_reach_[t];
            if (box_distance2(x, x, tri_box_[t].lo, tri_box_[t].hi) > r * r) continue;
            // The boxes of a flat cloth's neighbouring features overlap: only the features'
            // own distance tells the few pairs within reach from the many near at rest.
            const Vector3d &a = positions[tri[0]], &b = positions[tri[1]], &c = positions[tri[2]];
            if (ccd::point_triangle_distance2(x, a, b, c) > r * r) continue;
            out.push_back({vi, t});
            gaps.push_back(vertex_triangle_separation(x, a, b, c).gap);
        }
    }
}

void ProximitySearch::query_edges(const ContactMesh& mesh, const Vector3d* positions,
                                  long long begin, long long end, int rank) {
    const auto& edges = mesh.edges();
    PerThread& own = threads_[static_cast<std::size_t>(rank)];
    std::vector<std::int32_t>& near = own.near;
    auto& out = own.ee;
    auto& gaps = own.ee_gap;
    for (long long e = begin; e < end; ++e) {
        const Box& box = edge_box_[e];
        if (!box.lo.allFinite() || !box.hi.allFinite()) continue;
        gather(box, edge_reach_[e], edge_start_, edge_entries_, edge_oversize_, edges.size(),
               own.edge_stamp, static_cast<std::int32_t>(e), near);
        const auto ei = static_cast<std::int32_t>(e);
        for (const std::int32_t f : near) {
            // Both edges of a pair find each other, so it is kept from the lower one alone, which
            // also drops the edge itself. Edges with a common particle touch there permanently and
            // are no contact.
            if (f <= ei || shares(edges[e], edges[f])) continue;
            const double r = edge_reach_[e] + edge_reach_[f];
            if (box_distance2(box.lo, box.hi, edge_box_[f].lo, edge_box_[f].hi) > r * r) continue;
            const double d2 =
                ccd::segment_distance2(positions[edges[e][0]], positions[edges[e][1]],
                                       positions[edges[f][0]], positions[edges[f][1]]);
            if (d2 > r * r) continue;
            out.push_back({ei, f});
            gaps.push_back(std::sqrt(d2));
        }
    }
}

// All threads of the team call this together. The grid and the result lists are shared and are
// changed in the leader's stages, while the stage between them writes to each thread's own entry.
void ProximitySearch::search(const ContactMesh& mesh, const Vector3d* positions,
                             const double* reach, ThreadTeam& team, Executor& executor) {
    const auto ranks = static_cast<std::size_t>(team.size());
    executor.on_leader(team, [&] {
        ++searches_;
        // Grows but does not shrink, so after a larger team there may be spare entries; the join
        // below stops at ranks and leaves their old pairs out.
        if (threads_.size() < ranks) threads_.resize(ranks);
        // Stamps name the queries of one search.
        for (PerThread& own : threads_) {
            own.tri_stamp.assign(mesh.triangles().size(), -1);
            own.edge_stamp.assign(mesh.edges().size(), -1);
        }
        build_grid(mesh, positions, reach);
    });
    executor.on_each(team, [&] {
        const int rank = team.rank();
        PerThread& own = threads_[static_cast<std::size_t>(rank)];
        own.vt.clear();
        own.ee.clear();
        own.vt_gap.clear();
        own.ee_gap.clear();
        const auto [v0, v1] = team.share(static_cast<long long>(mesh.particle_count()));
        query_vertices(mesh, positions, reach, v0, v1, rank);
        const auto [e0, e1] = team.share(static_cast<long long>(mesh.edges().size()));
        query_edges(mesh, positions, e0, e1, rank);
    });
    executor.on_leader(team, [&] {
        vt_.clear();
        ee_.clear();
        vt_gap_.clear();
        ee_gap_.clear();
        // Each pair's distance where it was found: the substeps bound it from there.
        for (std::size_t r = 0; r < ranks; ++r) {
            const PerThread& own = threads_[r];
            // Joining by rank keeps the ascending order, because a higher rank searched a later
            // range. The gap lists follow the same order, so entry k of a gap list belongs to pair
            // k.
            vt_.insert(vt_.end(), own.vt.begin(), own.vt.end());
            ee_.insert(ee_.end(), own.ee.begin(), own.ee.end());
            vt_gap_.insert(vt_gap_.end(), own.vt_gap.begin(), own.vt_gap.end());
            ee_gap_.insert(ee_gap_.end(), own.ee_gap.begin(), own.ee_gap.end());
        }
    });
}

}  // namespace Brova
