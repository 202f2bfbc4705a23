#include "engine/solve_planner.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "parallel/grain.h"

namespace Brova {

namespace {
// Fast mode's tiles span at least this many particles (a few hundred kilobytes of records and
// rows, so a tile's groups run in cache), and there must be this many tiles to share.
constexpr std::int64_t kTileParticles = 2048;
constexpr std::int64_t kTargetTiles = 32;
constexpr std::int64_t kMinTiles = 4;

template <class Row>
auto row_particles(const Row& r) {
    if constexpr (std::is_same_v<Row, ConstraintSet::DistanceRow>) {
        return std::array<std::int32_t, 2>{r.p1, r.p2};
    } else {
        return std::array<std::int32_t, 4>{r.p1, r.p2, r.p3, r.p4};
    }
}

template <class Row>
std::int32_t lowest(const Row& r) {
    const auto p = row_particles(r);
    return *std::min_element(p.begin(), p.end());
}

template <class Row>
std::int32_t highest(const Row& r) {
    const auto p = row_particles(r);
    return *std::max_element(p.begin(), p.end());
}

// Whether a batch is split over a team of this size (else the leader solves it alone).
bool shared_batch(const ConstraintSet::Batch& batch, int threads) {
    const std::size_t total = batch.distances.size() + batch.bendings.size();
    return threads > 1 && total >= static_cast<std::size_t>(kMinSharedGroup);
}
}  // namespace

void SolvePlanner::layout(ConstraintSet&, std::size_t) {
    tiles_ = ParticleTiles{};
    tile_rows_.clear();
    pipeline_threads_ = 0;
}

const std::int32_t* SolvePlanner::tile_distances(std::size_t g) const {
    return tile_rows_.data() + g * 2 * (static_cast<std::size_t>(tiles_.count) + 1);
}

const std::int32_t* SolvePlanner::tile_bendings(std::size_t g) const {
    return tile_distances(g) + static_cast<std::size_t>(tiles_.count) + 1;
}

void SolvePlanner::plan(const ConstraintShape& shape, ConstraintSet& set, StepPlan& plan) {
    const int threads = plan.threads();
    if (pipeline_threads_ != threads && pipeline_fits(set, threads)) {
        plan_pipeline(set, shape.particles, threads);
    }
    // The multipliers start the substep at 0; no stage after reads them before its own leader
    // stages, so the team goes straight on.
    plan.open(Sync::kLeader, false);
    plan.add(0, Block::of(kResetMultipliers));
    for (int it = 0; it < shape.iterations; ++it) {
        // Volume constraints write particles they do not report: alone, never beside a group.
        if (!set.serial().empty()) {
            plan.open(Sync::kLeader, true);
            plan.add(0, Block::of(kSerial));
        }
        add_sweep(set, it == 0, plan);
        add_membrane_sweep(set, it == 0, plan);
        for (int sweep = 0; sweep < shape.bending_sweeps; ++sweep) add_bending_sweep(set, plan);
        if (shape.pins) {
            plan.open(Sync::kLeader, true);
            plan.add(0, Block::of(kPins));
        }
    }
    if (shape.limits) {
        plan.open(Sync::kBarrier, true);
        for (int part = 0; part < threads; ++part) plan.add(part, Block::of(kTethers, 0, part, 0));
        // Colour by colour: the rows of one batch share no particle.
        for (std::size_t g = 0; g < set.batches().size(); ++g) {
            plan.open(Sync::kBarrier, true);
            plan.add_shares(kStretchLimit, static_cast<std::int32_t>(g),
                            static_cast<std::int64_t>(set.batches()[g].limits.size()));
        }
    }
    plan.close_stage();
}

void SolvePlanner::add_membrane_sweep(const ConstraintSet& set, bool first, StepPlan& plan) {
    const MembraneSet& membranes = set.membranes();
    const std::int32_t task = first ? kMembranesFirst : kMembranes;
    for (std::size_t g = 0; g < membranes.groups(); ++g) {
        const auto group = static_cast<std::int32_t>(g);
        const long long rows = membranes.group_size(g);
        if (plan.threads() > 1 && rows >= kMinSharedGroup) {
            plan.open(Sync::kBarrier, true);
            plan.add_shares(task, group, rows);
        } else {
            plan.open(Sync::kLeader, true);
            plan.add(0, Block::of(task, group, 0, rows));
        }
    }
}

void SolvePlanner::add_bending_sweep(const ConstraintSet& set, StepPlan& plan) {
    const std::vector<ConstraintSet::Batch>& batches = set.batches();
    for (std::size_t g = 0; g < batches.size(); ++g) {
        const auto rows = static_cast<std::int64_t>(batches[g].bendings.size());
        if (rows == 0) continue;
        const auto group = static_cast<std::int32_t>(g);
        if (plan.threads() > 1 && rows >= kMinSharedGroup) {
            plan.open(Sync::kBarrier, true);
            plan.add_shares(kBendings, group, rows);
        } else {
            plan.open(Sync::kLeader, true);
            plan.add(0, Block::of(kBendings, group, 0, rows));
        }
    }
}

void SolvePlanner::add_sweep(ConstraintSet& set, bool first, StepPlan& plan) {
    add_group_sweep(set, first, plan);
}

void SolvePlanner::add_group_sweep(ConstraintSet& set, bool first, StepPlan& plan) {
    if (plan.threads() > 1 && pipeline_threads_ == plan.threads()) {
        add_pipelined_sweep(set, first, plan);
        return;
    }
    const std::int32_t distances = first ? kDistancesFirst : kDistances;
    const std::int32_t bendings = first ? kBendingsFirst : kBendings;
    // Groups too small to split run on the leader, back to back without any meeting between
    // them; the team meets only before and after a group it shares.
    const std::vector<ConstraintSet::Batch>& batches = set.batches();
    for (std::size_t g = 0; g < batches.size(); ++g) {
        const ConstraintSet::Batch& batch = batches[g];
        const auto group = static_cast<std::int32_t>(g);
        const bool shared = shared_batch(batch, plan.threads());
        const bool next_shared =
            g + 1 < batches.size() && shared_batch(batches[g + 1], plan.threads());
        const bool last = g + 1 == batches.size();
        if (shared) {
            plan.open(Sync::kBarrier, true);
            plan.add_shares(distances, group, static_cast<std::int64_t>(batch.distances.size()));
            // The bendings' shares after the distances: a thread's blocks run in order.
            for (int rank = 0; rank < plan.threads(); ++rank) {
                const auto [b_begin, b_end] =
                    share_of(static_cast<long long>(batch.bendings.size()), rank, plan.threads());
                if (b_end > b_begin) plan.add(rank, Block::of(bendings, group, b_begin, b_end));
            }
        } else {
            plan.open(Sync::kLeader, next_shared || last);
            plan.add(0, Block::of(distances, group, 0,
                                  static_cast<std::int64_t>(batch.distances.size())));
            plan.add(
                0, Block::of(bendings, group, 0, static_cast<std::int64_t>(batch.bendings.size())));
        }
    }
}

bool SolvePlanner::pipeline_fits(const ConstraintSet& set, int threads) const {
    // Tiles have their own order.
    if (threads < 2 || threads > StepPlan::kMaxThreads || tiles_.count > 0) return false;
    return !set.batches().empty();
}

// The pipeline lets the threads of a team solve the colour groups one after another without
// meeting between groups, with exactly the result of meeting after each.
//
// Each thread owns the rows of one range of the cloth. A particle touched by rows of two
// threads is shared, a row touching a shared particle is an edge row, and any other row is an
// inner row, whose particles no other thread's row ever touches. In every group a thread
// solves its edge rows first, publishes that, then its inner rows; it starts a group's edge
// rows once each thread it shares particles with has finished the edge rows of the group
// before. Edges are a thin seam of the cloth, so a neighbour may be most of a group behind
// without anyone waiting, where a meeting would make both wait for the slower after every
// group.
void SolvePlanner::plan_pipeline(ConstraintSet& set, std::size_t n, int threads) {
    // Each thread owns the rows whose lowest particle lies in its range of the cloth, ranges cut
    // so that every thread owns about as many rows.
    std::vector<std::int64_t> rows_before(n + 1, 0);
    auto count_rows = [&](const auto& rows) {
        for (const auto& r : rows) ++rows_before[lowest(r) + 1];
    };
    for (const ConstraintSet::Batch& batch : set.batches()) {
        count_rows(batch.distances);
        count_rows(batch.bendings);
    }
    for (std::size_t i = 0; i < n; ++i) rows_before[i + 1] += rows_before[i];
    const std::int64_t total = std::max<std::int64_t>(1, rows_before[n]);
    auto owner = [&](const auto& r) {
        const std::int64_t t = rows_before[lowest(r)] * threads / total;
        return static_cast<int>(std::min<std::int64_t>(threads - 1, t));
    };
    std::vector<std::uint64_t> touched(n, 0);
    auto touch = [&](const auto& rows) {
        for (const auto& r : rows) {
            for (const std::int32_t p : row_particles(r))
                touched[p] |= std::uint64_t{1} << owner(r);
        }
    };
    for (const ConstraintSet::Batch& batch : set.batches()) {
        touch(batch.distances);
        touch(batch.bendings);
    }
    auto shared = [&](std::int32_t p) { return (touched[p] & (touched[p] - 1)) != 0; };
    const std::size_t groups = set.batches().size();
    pipeline_shares_.assign(groups * static_cast<std::size_t>(threads), Share{});
    pipeline_peers_.assign(static_cast<std::size_t>(threads), 0);
    for (std::size_t p = 0; p < n; ++p) {
        if (!shared(static_cast<std::int32_t>(p))) continue;
        for (std::uint64_t rest = touched[p]; rest != 0; rest &= rest - 1) {
            const int t = __builtin_ctzll(rest);
            pipeline_peers_[t] |= touched[p] & ~(std::uint64_t{1} << t);
        }
    }
    // By owner, each owner's edge rows first, otherwise as they were.
    std::vector<std::int32_t> edges(static_cast<std::size_t>(threads));
    std::vector<std::int32_t> owned(static_cast<std::size_t>(threads));
    auto order = [&](const auto& rows, auto range_of) {
        std::vector<std::pair<int, std::size_t>> keys(rows.size());
        std::fill(edges.begin(), edges.end(), 0);
        std::fill(owned.begin(), owned.end(), 0);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const auto p = row_particles(rows[k]);
            const int t = owner(rows[k]);
            const bool edge = std::any_of(p.begin(), p.end(), shared);
            keys[k] = {2 * t + (edge ? 0 : 1), k};
            ++owned[t];
            if (edge) ++edges[t];
        }
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::int32_t begin = 0;
        for (int t = 0; t < threads; ++t) {
            range_of(t) = Range{begin, begin + edges[t], begin + owned[t]};
            begin += owned[t];
        }
        std::vector<std::size_t> result(keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) result[k] = keys[k].second;
        return result;
    };
    auto share = [&](std::size_t g, int t) -> Share& {
        return pipeline_shares_[g * static_cast<std::size_t>(threads) +
                                static_cast<std::size_t>(t)];
    };
    set.reorder(
        [&](std::size_t g, const auto& rows) {
            return order(rows, [&](int t) -> Range& { return share(g, t).distances; });
        },
        [&](std::size_t g, const auto& rows) {
            return order(rows, [&](int t) -> Range& { return share(g, t).bendings; });
        });
    pipeline_threads_ = threads;
    pipeline_particles_ = n;
}

void SolvePlanner::add_pipelined_sweep(const ConstraintSet& set, bool first, StepPlan& plan) const {
    const std::int32_t distances = first ? kDistancesFirst : kDistances;
    const std::int32_t bendings = first ? kBendingsFirst : kBendings;
    const int threads = plan.threads();
    plan.open(Sync::kPeers, true);
    // Per group four blocks a thread: edge distances, edge bendings (published), inner
    // distances, inner bendings. Group g's edges wait for the peers' edges of group g - 1:
    // 4 (g - 1) + 2 blocks done.
    const std::size_t groups = set.batches().size();
    for (int t = 0; t < threads; ++t) {
        plan.set_peers(t, pipeline_peers_[static_cast<std::size_t>(t)]);
        for (std::size_t g = 0; g < groups; ++g) {
            const Share& s = pipeline_shares_[g * static_cast<std::size_t>(threads) +
                                              static_cast<std::size_t>(t)];
            const auto group = static_cast<std::int32_t>(g);
            Block edge_d = Block::of(distances, group, s.distances.begin, s.distances.inner);
            edge_d.need = g == 0 ? 0 : static_cast<std::uint32_t>(4 * (g - 1) + 2);
            Block edge_b = Block::of(bendings, group, s.bendings.begin, s.bendings.inner);
            edge_b.need = edge_d.need;
            edge_b.publish = true;
            Block inner_d = Block::of(distances, group, s.distances.inner, s.distances.end);
            Block inner_b = Block::of(bendings, group, s.bendings.inner, s.bendings.end);
            for (Block* b : {&edge_d, &edge_b, &inner_d, &inner_b}) {
                b->key = group;
                plan.add(t, *b);
            }
        }
    }
}

void FastPlanner::layout(ConstraintSet& set, std::size_t particles) {
    SolvePlanner::layout(set, particles);
    // The cloth solved tile by tile: a tile is a range of particle indices, and with it every
    // row whose lowest particle lies in the range. A tile no narrower than the widest row
    // reaches at most into the next one, so every other tile can run at once; within a tile
    // the groups run one after another while its particles stay in cache.
    const std::vector<ConstraintSet::Batch>& batches = set.batches();
    if (batches.empty()) return;
    std::int32_t span = 0;
    for (const ConstraintSet::Batch& batch : batches) {
        for (const auto& r : batch.distances) span = std::max(span, highest(r) - lowest(r));
        for (const auto& r : batch.bendings) span = std::max(span, highest(r) - lowest(r));
    }
    const auto n = static_cast<std::int64_t>(particles);
    // Small enough to stay in cache and to give every thread several tiles of each parity; the
    // layout depends on the cloth only, never on the thread count.
    const std::int64_t width =
        std::max<std::int64_t>(span + 1, std::min<std::int64_t>(kTileParticles, n / kTargetTiles));
    // Too few tiles to share: the colour groups do better.
    if (n < kMinTiles * width) return;
    tiles_.width = width;
    tiles_.count = static_cast<int>((n + width - 1) / width);
    // Rows are ordered by their lowest particle: each tile's rows are one range per batch.
    const std::size_t stride = static_cast<std::size_t>(tiles_.count) + 1;
    tile_rows_.assign(batches.size() * 2 * stride, 0);
    for (std::size_t g = 0; g < batches.size(); ++g) {
        const ConstraintSet::Batch& batch = batches[g];
        std::int32_t* distance_start = tile_rows_.data() + g * 2 * stride;
        std::int32_t* bending_start = distance_start + stride;
        for (int k = 0; k <= tiles_.count; ++k) {
            const std::int64_t edge = std::min<std::int64_t>(k * width, n);
            distance_start[k] = static_cast<std::int32_t>(
                std::partition_point(batch.distances.begin(), batch.distances.end(),
                                     [&](const auto& r) { return lowest(r) < edge; }) -
                batch.distances.begin());
            bending_start[k] = static_cast<std::int32_t>(
                std::partition_point(batch.bendings.begin(), batch.bendings.end(),
                                     [&](const auto& r) { return lowest(r) < edge; }) -
                batch.bendings.begin());
        }
    }
}

void FastPlanner::add_sweep(ConstraintSet& set, bool first, StepPlan& plan) {
    if (tiles_.count == 0) {
        add_group_sweep(set, first, plan);
        return;
    }
    tiles_.add_stages(plan, first ? kTileFirst : kTile);
}

}  // namespace Brova
