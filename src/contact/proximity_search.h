#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "contact/contact_mesh.h"
#include "math/math_types.h"
#include "parallel/step_plan.h"

namespace Brova {

// Candidate search of the bounded contact: every vertex-triangle and edge-edge pair of the
// mesh that shares no particle and whose features lie within the pair's reach of each other
// (boxes first, then the features' own distance), a feature's reach being the largest of its
// particles' (each particle's own: how far it may move relative to the others, so cloth at rest
// costs nothing). The box distance never exceeds the features' distance, so every pair nearer than
// its reach is found, and only those.
//
// Primitives go into the buckets of a hashed uniform grid by their boxes grown by their reach
// (a primitive spanning more than a few cells a side goes to a list every query reads, so a
// stretched edge costs only its own queries); a vertex or an edge reads the cells of its own
// grown box. Found in parallel, each thread for a contiguous ascending range of vertices and edges,
// joined in rank order: the lists are the same on any team.
class ProximitySearch {
public:
    // Every thread of the region. Positions and mesh must hold still until the team meets.
    // `reach` per particle.
    void search(const ContactMesh& mesh, const Vector3d* positions, const double* reach,
                ThreadTeam& team, Executor& executor);
    void clear();

    // (vertex, triangle) and (edge, edge) pairs, the first edge lower; ascending.
    const std::vector<std::array<std::int32_t, 2>>& vertex_triangle() const { return vt_; }
    const std::vector<std::array<std::int32_t, 2>>& edge_edge() const { return ee_; }
    // Each pair's distance where it was found.
    const std::vector<double>& vertex_triangle_gap() const { return vt_gap_; }
    const std::vector<double>& edge_edge_gap() const { return ee_gap_; }
    long long searches() const { return searches_; }

private:
    struct Box {
        Vector3d lo, hi;
    };
    // The leader: the grid of primitives' grown boxes.
    void build_grid(const ContactMesh& mesh, const Vector3d* positions, const double* reach);
    void insert(const Box& box, double grow, std::int32_t id, std::vector<std::int32_t>& start,
                std::vector<std::int32_t>& entries, std::vector<std::int32_t>& oversize,
                bool counting) const;
    bool cells_of(const Box& box, std::int64_t lo[3], std::int64_t hi[3]) const;
    std::uint32_t bucket(std::int64_t x, std::int64_t y, std::int64_t z) const;
    // Primitives whose grown boxes share a cell with `box` grown by `grow`, each once (stamp:
    // per primitive, the last query that took it), into near.
    void gather(const Box& box, double grow, const std::vector<std::int32_t>& start,
                const std::vector<std::int32_t>& entries, const std::vector<std::int32_t>& oversize,
                std::size_t count, std::vector<std::int32_t>& stamp, std::int32_t query,
                std::vector<std::int32_t>& near) const;
    void query_vertices(const ContactMesh& mesh, const Vector3d* positions, const double* reach,
                        long long begin, long long end, int rank);
    void query_edges(const ContactMesh& mesh, const Vector3d* positions, long long begin,
                     long long end, int rank);

    double cell_ = 1.0;
    std::uint32_t mask_ = 0;
    std::vector<Box> tri_box_, edge_box_;  // at the search's positions, not grown
    std::vector<double> tri_reach_, edge_reach_;
    std::vector<std::int32_t> tri_start_, tri_entries_, tri_oversize_;
    std::vector<std::int32_t> edge_start_, edge_entries_, edge_oversize_;
    // A thread's own lists, a cache line apart from the next thread's: their headers change
    // with every primitive a query takes.
    struct alignas(64) PerThread {
        std::vector<std::array<std::int32_t, 2>> vt, ee;  // pairs found
        std::vector<double> vt_gap, ee_gap;               // their distances
        std::vector<std::int32_t> near;                   // one query's primitives
        std::vector<std::int32_t> tri_stamp, edge_stamp;  // per primitive: its last query
    };
    std::vector<PerThread> threads_;
    std::vector<std::int32_t> cursor_;  // build_grid's fill positions
    std::vector<std::array<std::int32_t, 2>> vt_, ee_;
    std::vector<double> vt_gap_, ee_gap_;
    long long searches_ = 0;
};

}  // namespace Brova
