#pragma once

#include <cstdint>
#include <vector>

#include "constraints/constraint_set.h"
#include "parallel/particle_tiles.h"
#include "parallel/step_plan.h"

namespace Brova {

// What the blocks of the constraint solve do (Block::task). "First" variants belong to a
// substep's first iteration, which starts the rows' multipliers at 0.
enum ConstraintTask : std::int32_t {
    kResetMultipliers,
    kSerial,  // the constraints solved alone (volume)
    kDistances,
    kDistancesFirst,  // group: batch; rows [begin, end)
    kBendings,
    kBendingsFirst,
    kTile,
    kTileFirst,     // begin: tile; every batch's rows of the tile
    kPins,          // pins, then attachments
    kTethers,       // begin: part
    kStretchLimit,  // group: batch; limit rows [begin, end)
    kMembranes,
    kMembranesFirst,  // group: membrane group; rows [begin, end)
};

// What the constraint solve's stages depend on besides the constraint set's batches.
struct ConstraintShape {
    int iterations = 0;
    std::size_t particles = 0;
    bool pins = false;       // some pin or attachment
    bool limits = false;     // the fabric model's tethers and stretch limits
    int bending_sweeps = 0;  // extra sweeps over the bending rows alone, each iteration
};

// Plans the constraint solve of a substep: the iterations over the colour groups, the pins, and
// the fabric model's tethers and stretch limits. The exact and the fast mode are two planners
// that differ in how the constraint set is coloured and swept.
class SolvePlanner {
public:
    virtual ~SolvePlanner() = default;
    // How the set is coloured: first fit (fewer groups) or randomised independent sets.
    virtual bool greedy_colouring() const = 0;
    // After every colouring, outside any region: lays out what the sweeps need.
    virtual void layout(ConstraintSet& set, std::size_t particles);
    // The tiles of the cloth (none: count 0).
    const ParticleTiles& tiles() const { return tiles_; }
    // Distance then bending rows of tile k of batch g: [start, start of k + 1).
    const std::int32_t* tile_distances(std::size_t g) const;
    const std::int32_t* tile_bendings(std::size_t g) const;

    // Appends the constraint solve's stages for `shape`, outside any region (the rows may be
    // reordered for the plan's team).
    void plan(const ConstraintShape& shape, ConstraintSet& set, StepPlan& plan);

protected:
    // Appends one sweep over the main list; first: the substep's first iteration.
    virtual void add_sweep(ConstraintSet& set, bool first, StepPlan& plan);
    // Appends one sweep over the membrane groups: shared by the team when large enough.
    static void add_membrane_sweep(const ConstraintSet& set, bool first, StepPlan& plan);
    // Appends one sweep over the bending rows alone (never a first one: the iteration's
    // sweep has started their multipliers).
    static void add_bending_sweep(const ConstraintSet& set, StepPlan& plan);
    // The colour groups one after another: shared ones by the team, small ones by the leader
    // back to back; a team that can pipeline them (GroupSchedule) does.
    void add_group_sweep(ConstraintSet& set, bool first, StepPlan& plan);

    ParticleTiles tiles_;
    // Per batch, where each tile's distance rows then bending rows start (tiles + 1 entries
    // each); empty without tiles.
    std::vector<std::int32_t> tile_rows_;

private:
    // Orders the rows of every batch for a pipelined team and records who waits for whom.
    void plan_pipeline(ConstraintSet& set, std::size_t particles, int threads);
    bool pipeline_fits(const ConstraintSet& set, int threads) const;
    void add_pipelined_sweep(const ConstraintSet& set, bool first, StepPlan& plan) const;

    // The pipeline: per batch and thread, edge rows [begin, inner) and inner rows
    // [inner, end), distances then bendings; the threads each one shares particles with.
    struct Range {
        std::int32_t begin = 0, inner = 0, end = 0;
    };
    struct Share {
        Range distances, bendings;
    };
    int pipeline_threads_ = 0;  // the team size the rows are ordered for; 0: none
    std::size_t pipeline_particles_ = 0;
    std::vector<Share> pipeline_shares_;
    std::vector<std::uint64_t> pipeline_peers_;
};

// The engine's own mode: randomised colouring, groups swept one after another.
class ExactPlanner final : public SolvePlanner {
public:
    bool greedy_colouring() const override { return false; }
};

// Fast mode: first-fit colouring, and on cloths large enough the rows swept tile by tile.
class FastPlanner final : public SolvePlanner {
public:
    bool greedy_colouring() const override { return true; }
    void layout(ConstraintSet& set, std::size_t particles) override;

protected:
    void add_sweep(ConstraintSet& set, bool first, StepPlan& plan) override;
};

}  // namespace Brova
