#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "constraints/constraint.h"
#include "constraints/constraint_graph.h"
#include "constraints/fabric_edge.h"
#include "constraints/membrane_set.h"
#include "math/particle.h"

namespace Brova {

// The main constraint list and the typed storage it is solved from.
//
// The objects (what Python and the files see) are the setup: particles, rest values,
// compliances. Colouring puts the list into batches, one per colour group, of typed rows
// (distance and stitch, bending) that plain kernels solve; a row holds its multiplier and the
// constraint object becomes a view of it, so nothing is copied back after a frame. Kinds
// without a row (volume) are solved through their objects, one after another.
class ConstraintSet {
public:
    // Rows hold what a projection reads and writes; alpha is the compliance of the current
    // substep length (set_step), lambda the multiplier.
    struct DistanceRow {
        std::int32_t p1, p2;
        double rest_length;
        double alpha;
        double lambda;
    };
    struct BendingRow {
        std::int32_t p1, p2, p3, p4;
        double rest_angle;
        double alpha;
        double lambda;
    };
    // What a row is set up from, one per row in row order: its constraint (which holds the
    // compliance).
    struct RowSetup {
        Constraint* owner;
    };
    // A fabric edge's stretch limit (the fabric model's inelastic cap on its length).
    struct LimitRow {
        std::int32_t p1, p2;
        double max_length;
    };
    // The rows of one colour group: no two share a particle, so any split of a batch over a
    // team gives the same result.
    struct Batch {
        std::vector<DistanceRow> distances;
        std::vector<BendingRow> bendings;
        std::vector<RowSetup> distance_setup;
        std::vector<RowSetup> bending_setup;
        std::vector<LimitRow> limits;
    };

    ConstraintSet() = default;
    ~ConstraintSet();
    ConstraintSet(const ConstraintSet&) = delete;
    ConstraintSet& operator=(const ConstraintSet&) = delete;

    // Appends to the main list; the batches are stale until the next colour().
    Constraint& add(std::unique_ptr<Constraint> constraint);
    // The fabric model's membrane triangles (see MembraneSet), coloured with the list.
    MembraneSet& membranes() { return membranes_; }
    const MembraneSet& membranes() const { return membranes_; }
    void invalidate_membranes() { coloured_ = false; }
    void clear();
    const std::vector<std::unique_ptr<Constraint>>& constraints() const { return constraints_; }
    bool empty() const { return constraints_.empty(); }

    // Colours the list (randomised independent sets with a fixed seed, or first fit when
    // `greedy`) and lays out the batches, rows ordered by their lowest particle.
    void colour(bool greedy);
    bool coloured() const { return coloured_; }
    void invalidate() { coloured_ = false; }
    int colour_builds() const { return colour_builds_; }
    const std::vector<std::vector<int>>& colour_groups() const { return colour_groups_; }

    std::vector<Batch>& batches() { return batches_; }
    const std::vector<Batch>& batches() const { return batches_; }
    // Kinds without a row (volume constraints, which write particles they do not report to the
    // colouring): solved one after another, never alongside a group.
    const std::vector<Constraint*>& serial() const { return serial_; }
    bool fabric_rows() const { return fabric_rows_; }

    // Reorders the rows of every batch (rows of a batch share no particle, so only who solves
    // them when changes): order(batch index, rows, kind) returns the new order of row indices.
    // The objects keep viewing their own rows.
    template <class DistanceOrder, class BendingOrder>
    void reorder(DistanceOrder&& distance_order, BendingOrder&& bending_order);

    // Sets every row's alpha for substeps of length h (once per change of h).
    void set_step(double h);
    // Multipliers of the kinds without rows start each substep at 0 (rows do it themselves in
    // their first iteration; with no iteration at all, here too).
    void reset_multipliers(bool rows_too);

    // Kernels: rows [begin, end) of batch g. `first` starts their multipliers at 0; `fabric`
    // measures folds as the fabric model does.
    void solve_distances(std::size_t g, long long begin, long long end, Particle* p, bool first);
    void solve_bendings(std::size_t g, long long begin, long long end, Particle* p, double h,
                        bool first, bool fabric);
    void solve_serial(ParticleSpan particles, double h);
    // Membrane rows [begin, end) of membrane group g; `first` starts their multipliers at 0.
    void solve_membranes(std::size_t g, long long begin, long long end, Particle* p, bool first);
    // The fabric model's inelastic stretch limit on the distance rows [begin, end) of batch g.
    // (A fabric edge without stiffness of its own, whose stretch the membrane resists, has
    // only a limit row: it is never projected.)
    void limit_stretch(std::size_t g, long long begin, long long end, Particle* p);

    // Every distance and stitch constraint as an edge of the rest graph.
    void edges(std::vector<FabricEdge>& out) const;

private:
    void build_batches();
    void unbind();
    void bind();

    std::vector<std::unique_ptr<Constraint>> constraints_;
    ConstraintGraph graph_;
    std::vector<std::vector<int>> colour_groups_;
    std::vector<Batch> batches_;
    std::vector<Constraint*> serial_;
    MembraneSet membranes_;
    bool coloured_ = false;
    bool fabric_rows_ = false;
    int colour_builds_ = 0;
};

template <class DistanceOrder, class BendingOrder>
void ConstraintSet::reorder(DistanceOrder&& distance_order, BendingOrder&& bending_order) {
    unbind();
    auto permute = [](auto& rows, auto& setup, const std::vector<std::size_t>& order) {
        auto sorted_rows = rows;
        auto sorted_setup = setup;
        for (std::size_t k = 0; k < order.size(); ++k) {
            sorted_rows[k] = rows[order[k]];
            sorted_setup[k] = setup[order[k]];
        }
        rows.swap(sorted_rows);
        setup.swap(sorted_setup);
    };
    for (std::size_t g = 0; g < batches_.size(); ++g) {
        Batch& batch = batches_[g];
        permute(batch.distances, batch.distance_setup, distance_order(g, batch.distances));
        permute(batch.bendings, batch.bending_setup, bending_order(g, batch.bendings));
    }
    bind();
}

}  // namespace Brova
