#pragma once

#include <cstdint>
#include <vector>

#include "contact/contact_grid.h"
#include "contact/spatial_hash.h"
#include "math/math_types.h"
#include "math/particle.h"
#include "parallel/step_plan.h"

namespace Brova {

// What a self-contact pass reads of the cloth.
struct ContactScene {
    std::vector<Particle>& particles;
    const std::vector<Vector3d>& rest_positions;
    const std::vector<std::vector<int>>& adjacency;  // mesh neighbours, ascending
};

// Self-contact candidates: for every particle, every later particle, mesh neighbours left
// out, closer than the thickness plus twice a margin where they were found. Whatever the hash,
// they hold everything a self-contact query can return while no particle is farther than the
// margin from there, so they serve pass after pass, frame after frame, until one is.
//
// Found in parallel, each thread for a contiguous ascending range of particles: pair k of
// thread t is (first(t)[k], second(t)[k]), ascending in the first, then the second. For the
// exact-order pass each pair also carries where its bucket lies among the cells a query of its
// particle can visit while the candidates hold (cell maps, which belong to one hash build).
class CandidateSearch {
public:
    // How far a particle may move from where its candidates were found before they go stale;
    // the search and the passes must agree on it to the last bit.
    static double margin(double thickness);
    // The reach box spans at most this many cells per axis (2.5 thicknesses, in cells of one).
    static constexpr std::int32_t kMaxReachCells = 4;
    static constexpr std::uint16_t kOneCell = 1 << 8;
    static constexpr std::uint16_t kSeveralCells = 2 << 8;
    // The cells a query of one particle's exact-order pass can visit while its candidates hold.
    struct ReachBox {
        std::int32_t lo[3];
        std::int32_t size[3];  // cells per axis; 0: no map for this particle
    };

    // Outside any region, before a frame: room for n particles on `ranks` threads at this
    // thickness (candidates of another particle count or thickness are dropped).
    void prepare(std::size_t n, int ranks, double thickness);
    void invalidate() { ranks_ = 0; }
    // The hash was built again: the cell maps name its old buckets.
    void hash_rebuilt() { cells_mapped_ = false; }
    // Threads that found the current candidates; 0: none.
    int ranks() const { return ranks_; }

    // Every thread of the region: searches again when any particle has left the margin (or
    // nothing was found yet, or by a team of another size); true when it searched (the same
    // answer on every thread). `exclude_rest` leaves out particles closer than the thickness
    // at rest; `map_cells` keeps the cell maps for the exact-order pass.
    bool update(const ContactScene& scene, double thickness, bool exclude_rest, bool map_cells,
                const SpatialHash& hash, ThreadTeam& team, Executor& executor);

    const std::vector<std::int32_t>& first(int rank) const { return first_[rank]; }
    const std::vector<std::int32_t>& second(int rank) const { return second_[rank]; }
    const std::vector<std::uint16_t>& cells(int rank) const { return cells_[rank]; }
    const std::vector<std::vector<std::int32_t>>& first() const { return first_; }
    const std::vector<std::vector<std::int32_t>>& second() const { return second_; }
    const ReachBox& reach(std::size_t i) const { return reach_boxes_[i]; }
    const Vector3d* positions() const { return positions_.data(); }
    // Whether particle `index` has moved beyond the margin since the search (margin2: squared).
    bool beyond(const Particle* particles, int index, double margin2) const {
        return (particles[index].position - positions_[index]).squaredNorm() > margin2;
    }
    // A thread's own scratch list for queries.
    std::vector<int>& scratch(int rank) { return scratch_[rank]; }

private:
    void search(const ContactScene& scene, double thickness, bool exclude_rest, bool map_cells,
                const SpatialHash& hash, ThreadTeam& team, Executor& executor);
    // Appends the maps of particle i's candidates found[0, count) to cells.
    void map_cells_of(std::size_t i, double thickness, const SpatialHash& hash,
                      const std::int32_t* found, std::size_t count,
                      std::vector<std::uint16_t>& cells);
    // Maps again every pair one thread found, for a new hash.
    void map_rank(double thickness, const SpatialHash& hash, int rank);

    ContactGrid grid_;  // the search's own grid, cells as wide as its radius
    std::vector<std::vector<std::int32_t>> first_;
    std::vector<std::vector<std::int32_t>> second_;
    std::vector<std::vector<std::uint16_t>> cells_;
    std::vector<std::vector<int>> scratch_;
    std::vector<ReachBox> reach_boxes_;
    std::vector<Vector3d> positions_;  // where the candidates were found
    std::vector<char> stale_;          // per thread: a particle left the margin
    int ranks_ = 0;
    double thickness_ = 0.0;  // the thickness they were found for
    bool cells_mapped_ = false;
};

}  // namespace Brova
