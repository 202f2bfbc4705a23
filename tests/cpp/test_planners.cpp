// Each planner's plan of the constraint solve, for the exact and the fast mode: every row is
// solved once per iteration, with the first iteration's variants first; the pipeline's inner
// rows touch nothing another thread's rows touch; the fast mode's tiles hold rows that reach
// no further than the next tile. And the whole substep's plan as the solver's phases
// contribute it, in their order.

#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "cloth/cloth.h"
#include "constraints/bending_constraint.h"
#include "constraints/distance_constraint.h"
#include "engine/solve_planner.h"
#include "engine/solver.h"
#include "engine/world.h"
#include "forces/gravity_force.h"
#include "grid_cloth.h"

using namespace Brova;

namespace {

using test_cloth::particles_of;

struct Sheet : test_cloth::GridCloth {
    explicit Sheet(int size) : GridCloth(size, 1e-6, 1e-6, 1e-6, 1e-4) {}
};

// How often a plan's blocks solve each row: per (batch, row), the count of plain and of
// first-iteration blocks over it.
struct Coverage {
    std::map<std::pair<std::size_t, std::int64_t>, std::pair<int, int>> distances, bendings;
    int tethers = 0, resets = 0, pins = 0;
    std::map<std::size_t, int> limited;  // per batch: rows whose stretch is limited
};

Coverage cover(const StepPlan& plan, const SolvePlanner& planner, const ConstraintSet& set) {
    Coverage c;
    auto mark = [](auto& rows, std::size_t g, std::int64_t begin, std::int64_t end, bool first) {
        for (std::int64_t k = begin; k < end; ++k) {
            auto& count = rows[{g, k}];
            (first ? count.second : count.first) += 1;
        }
    };
    for (const Stage& stage : plan.stages()) {
        for (int rank = 0; rank < plan.threads(); ++rank) {
            for (const Block* b = plan.begin(stage, rank); b != plan.end(stage, rank); ++b) {
                const auto g = static_cast<std::size_t>(b->group);
                switch (b->task) {
                    case kDistances:
                    case kDistancesFirst:
                        mark(c.distances, g, b->begin, b->end, b->task == kDistancesFirst);
                        break;
                    case kBendings:
                    case kBendingsFirst:
                        mark(c.bendings, g, b->begin, b->end, b->task == kBendingsFirst);
                        break;
                    case kTile:
                    case kTileFirst: {
                        const auto k = static_cast<std::size_t>(b->begin);
                        for (std::size_t batch = 0; batch < set.batches().size(); ++batch) {
                            const std::int32_t* d = planner.tile_distances(batch);
                            const std::int32_t* q = planner.tile_bendings(batch);
                            mark(c.distances, batch, d[k], d[k + 1], b->task == kTileFirst);
                            mark(c.bendings, batch, q[k], q[k + 1], b->task == kTileFirst);
                        }
                        break;
                    }
                    case kTethers:
                        ++c.tethers;
                        break;
                    case kResetMultipliers:
                        ++c.resets;
                        break;
                    case kPins:
                        ++c.pins;
                        break;
                    case kStretchLimit:
                        c.limited[g] += static_cast<int>(b->end - b->begin);
                        break;
                    default:
                        break;
                }
            }
        }
    }
    return c;
}

// Every row of the set solved `iterations` times, once as the first iteration's.
void check_every_row_solved(const Coverage& c, const ConstraintSet& set, int iterations) {
    std::size_t distance_rows = 0, bending_rows = 0;
    for (std::size_t g = 0; g < set.batches().size(); ++g) {
        distance_rows += set.batches()[g].distances.size();
        bending_rows += set.batches()[g].bendings.size();
        for (std::size_t k = 0; k < set.batches()[g].distances.size(); ++k) {
            const auto it = c.distances.find({g, static_cast<std::int64_t>(k)});
            REQUIRE(it != c.distances.end());
            CHECK(it->second == std::make_pair(iterations - 1, 1));
        }
        for (std::size_t k = 0; k < set.batches()[g].bendings.size(); ++k) {
            const auto it = c.bendings.find({g, static_cast<std::int64_t>(k)});
            REQUIRE(it != c.bendings.end());
            CHECK(it->second == std::make_pair(iterations - 1, 1));
        }
    }
    CHECK(c.distances.size() == distance_rows);
    CHECK(c.bendings.size() == bending_rows);
}

struct Planned {
    StepPlan plan;
    Coverage coverage;
};

Planned plan_for(SolvePlanner& planner, Sheet& cloth, int threads, ConstraintShape shape) {
    cloth.set.colour(planner.greedy_colouring());
    planner.layout(cloth.set, cloth.particles.size());
    shape.particles = cloth.particles.size();
    Planned p;
    p.plan.reset(threads);
    planner.plan(shape, cloth.set, p.plan);
    p.coverage = cover(p.plan, planner, cloth.set);
    return p;
}

}  // namespace

TEST_CASE("exact mode on one thread: the groups one after another on the leader, pins after") {
    Sheet cloth(8);
    ExactPlanner planner;
    ConstraintShape shape;
    shape.iterations = 3;
    shape.pins = true;
    const Planned p = plan_for(planner, cloth, 1, shape);
    check_every_row_solved(p.coverage, cloth.set, 3);
    CHECK(p.coverage.resets == 1);
    CHECK(p.coverage.pins == 3);
    CHECK(p.coverage.tethers == 0);
    // The reset first, alone and without a meeting; no pipeline on a team of one.
    const Stage& first = p.plan.stages().front();
    CHECK(first.sync == Sync::kLeader);
    CHECK_FALSE(first.meet_after);
    CHECK(p.plan.begin(first, 0)->task == kResetMultipliers);
    for (const Stage& stage : p.plan.stages()) CHECK(stage.sync == Sync::kLeader);
}

TEST_CASE("exact mode on a team: one pipelined stage a sweep whose inner rows are a thread's own") {
    Sheet cloth(48);  // large enough that every thread owns rows of its own
    ExactPlanner planner;
    ConstraintShape shape;
    shape.iterations = 2;
    const int threads = 3;
    const Planned p = plan_for(planner, cloth, threads, shape);
    check_every_row_solved(p.coverage, cloth.set, 2);
    int peers_stages = 0;
    for (const Stage& stage : p.plan.stages()) peers_stages += stage.sync == Sync::kPeers;
    CHECK(peers_stages == 2);
    // Who owns which row, and every particle the rows of each thread touch.
    std::vector<std::set<std::int32_t>> touched(threads);
    std::vector<std::vector<std::pair<std::size_t, std::int64_t>>> inner_d(threads),
        inner_b(threads);
    for (const Stage& stage : p.plan.stages()) {
        if (stage.sync != Sync::kPeers) continue;
        for (int t = 0; t < threads; ++t) {
            const Block* begin = p.plan.begin(stage, t);
            const Block* end = p.plan.end(stage, t);
            REQUIRE((end - begin) % 4 == 0);  // edge and inner distances and bendings a group
            for (const Block* b = begin; b != end; ++b) {
                const std::int64_t group = (b - begin) / 4;
                const auto slot = (b - begin) % 4;  // 0, 1: edge rows; 2, 3: inner rows
                CHECK(b->key == group);
                CHECK(b->publish == (slot == 1));
                // A group's edge rows wait for the peers' edge rows of the group before.
                const std::int64_t need = slot < 2 && group > 0 ? 4 * (group - 1) + 2 : 0;
                CHECK(b->need == static_cast<std::uint32_t>(need));
                const auto& batch = cloth.set.batches()[static_cast<std::size_t>(b->group)];
                for (std::int64_t k = b->begin; k < b->end; ++k) {
                    const auto ids = b->task == kDistances || b->task == kDistancesFirst
                                         ? particles_of(batch.distances[k])
                                         : particles_of(batch.bendings[k]);
                    touched[t].insert(ids.begin(), ids.end());
                    if (slot == 2) inner_d[t].push_back({static_cast<std::size_t>(b->group), k});
                    if (slot == 3) inner_b[t].push_back({static_cast<std::size_t>(b->group), k});
                }
            }
        }
    }
    for (int t = 0; t < threads; ++t) {
        CHECK_FALSE(inner_d[t].empty());
        auto check_own = [&](const std::vector<std::int32_t>& ids) {
            for (int u = 0; u < threads; ++u) {
                if (u == t) continue;
                for (const std::int32_t i : ids) CHECK(touched[u].count(i) == 0);
            }
        };
        for (const auto& [g, k] : inner_d[t])
            check_own(particles_of(cloth.set.batches()[g].distances[k]));
        for (const auto& [g, k] : inner_b[t])
            check_own(particles_of(cloth.set.batches()[g].bendings[k]));
        // A thread waits only for threads it shares particles with, and they for it.
        for (int u = 0; u < threads; ++u) {
            const bool peer = (p.plan.peers(t) >> u & 1) != 0;
            CHECK(peer == ((p.plan.peers(u) >> t & 1) != 0));
        }
    }
}

TEST_CASE("fast mode tiles a large cloth: every tile once an iteration, evens then odds") {
    Sheet cloth(64);
    FastPlanner planner;
    ConstraintShape shape;
    shape.iterations = 2;
    const Planned p = plan_for(planner, cloth, 2, shape);
    const ParticleTiles& tiles = planner.tiles();
    REQUIRE(tiles.count > 0);
    check_every_row_solved(p.coverage, cloth.set, 2);
    // Each tile's rows start in it and reach no further than the next tile, so the tiles of
    // one parity share no particle.
    for (std::size_t g = 0; g < cloth.set.batches().size(); ++g) {
        const auto& batch = cloth.set.batches()[g];
        const std::int32_t* d = planner.tile_distances(g);
        const std::int32_t* q = planner.tile_bendings(g);
        CHECK(d[tiles.count] == static_cast<std::int32_t>(batch.distances.size()));
        CHECK(q[tiles.count] == static_cast<std::int32_t>(batch.bendings.size()));
        for (int k = 0; k < tiles.count; ++k) {
            auto check_rows = [&](const auto& rows, std::int32_t begin, std::int32_t end) {
                for (std::int32_t r = begin; r < end; ++r) {
                    const auto ids = particles_of(rows[r]);
                    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
                    CHECK(*lo / tiles.width == k);
                    CHECK(*hi < (k + 2) * tiles.width);
                }
            };
            check_rows(batch.distances, d[k], d[k + 1]);
            check_rows(batch.bendings, q[k], q[k + 1]);
        }
    }
    int tile_stages = 0;
    for (const Stage& stage : p.plan.stages()) {
        const Block* b = p.plan.begin(stage, 0);
        if (b == p.plan.end(stage, 0) || (b->task != kTile && b->task != kTileFirst)) continue;
        const std::int64_t parity = tile_stages++ % 2;
        for (int rank = 0; rank < 2; ++rank) {
            for (b = p.plan.begin(stage, rank); b != p.plan.end(stage, rank); ++b) {
                CHECK(b->begin % 2 == parity);
            }
        }
    }
    CHECK(tile_stages == 4);
}

TEST_CASE("fast mode on a small cloth sweeps the colour groups; limits follow the iterations") {
    Sheet cloth(4);  // narrower than four of its widest rows: no tiles
    // Every edge limited; every other one only limited (a membrane would resist its stretch).
    int edge = 0;
    for (const auto& c : cloth.set.constraints()) {
        if (c->kind() != Constraint::Kind::kDistance) continue;
        auto* d = static_cast<DistanceConstraint*>(c.get());
        d->set_max_strain(0.03);
        d->set_solved(edge++ % 2 == 0);
    }
    FastPlanner planner;
    ConstraintShape shape;
    shape.iterations = 1;
    shape.limits = true;
    const Planned p = plan_for(planner, cloth, 2, shape);
    CHECK(planner.tiles().count == 0);
    check_every_row_solved(p.coverage, cloth.set, 1);
    // The tethers, a part for each thread, then each batch's edges limited once.
    CHECK(p.coverage.tethers == 2);
    std::map<std::size_t, int> limited = p.coverage.limited;
    std::size_t solved = 0, limits = 0;
    for (std::size_t g = 0; g < cloth.set.batches().size(); ++g) {
        CHECK(limited[g] == static_cast<int>(cloth.set.batches()[g].limits.size()));
        solved += cloth.set.batches()[g].distances.size();
        limits += cloth.set.batches()[g].limits.size();
    }
    CHECK(limits == static_cast<std::size_t>(edge));
    CHECK(solved == static_cast<std::size_t>((edge + 1) / 2));
}

TEST_CASE("no iteration: the multipliers are still reset, nothing is solved") {
    Sheet cloth(6);
    ExactPlanner planner;
    ConstraintShape shape;
    shape.iterations = 0;
    shape.pins = true;
    const Planned p = plan_for(planner, cloth, 1, shape);
    CHECK(p.coverage.resets == 1);
    CHECK(p.coverage.distances.empty());
    CHECK(p.coverage.pins == 0);
}

TEST_CASE("a substep's plan is the phases' stages in their order") {
    for (const bool fast : {false, true}) {
        for (const double thickness : {0.0, 0.05}) {
            CAPTURE(fast);
            CAPTURE(thickness);
            Solver solver;
            solver.set_thread_count(2);
            solver.phases().set_fast_mode(fast);
            solver.phases().continuous.set_enabled(true);  // fast mode only
            const int n = 40;                              // above the parallel threshold
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c) solver.add_particle(Particle(Vector3d(c, r, 0)));
            }
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c + 1 < n; ++c) {
                    solver.constraints().add_distance_constraint(r * n + c, r * n + c + 1, 0.0);
                }
            }
            World world;
            world.set_thickness(thickness);
            // The cloth's triangles, which continuous self-collision tests.
            auto cloth = std::make_shared<Cloth>("c", std::make_shared<ClothMaterial>());
            for (int r = 0; r + 1 < n; ++r) {
                for (int c = 0; c + 1 < n; ++c) {
                    const int a = r * n + c;
                    cloth->triangles.push_back({a, a + 1, a + n});
                    cloth->triangles.push_back({a + 1, a + n + 1, a + n});
                }
            }
            world.add_cloth(cloth);
            world.add_force(std::make_shared<GravityForce>(Vector3d(0, -9.81, 0)));
            solver.update(world, 1.0 / 60.0);
            const StepPlan& plan = solver.plan();
            REQUIRE(plan.threads() == 2);
            const auto& phases = solver.phases().ordered();
            auto index_of = [&](const Phase& phase) {
                return static_cast<std::uint8_t>(std::find(phases.begin(), phases.end(), &phase) -
                                                 phases.begin());
            };
            std::vector<std::uint8_t> owners;
            std::vector<Sync> syncs;
            for (const Stage& stage : plan.stages()) {
                for (int rank = 0; rank < plan.threads(); ++rank) {
                    if (plan.begin(stage, rank) == plan.end(stage, rank)) continue;
                    owners.push_back(plan.begin(stage, rank)->owner);
                    syncs.push_back(stage.sync);
                    break;
                }
            }
            CHECK(std::is_sorted(owners.begin(), owners.end()));
            CHECK(owners.front() == index_of(solver.phases().forces));
            const auto has = [&](const Phase& phase) {
                return std::count(owners.begin(), owners.end(), index_of(phase)) > 0;
            };
            CHECK(has(solver.phases().integration));
            CHECK(has(solver.phases().constraints));
            CHECK(has(solver.phases().colliders));
            CHECK(has(solver.phases().self_contact) == (thickness > 0.0));
            CHECK(has(solver.phases().continuous) == fast);  // fast mode only
            // The contact passes are decided inside the region: team stages.
            const auto team_stages = std::count(syncs.begin(), syncs.end(), Sync::kTeam);
            CHECK(team_stages == (thickness > 0.0 ? 1 : 0) + (fast ? 1 : 0));
            CHECK_FALSE(plan.stages().back().meet_after);  // the region's end joins the team
            // A team stage's owner reads any particle: the team has met before it (a team stage
            // before it ends with a meeting of its own), at zero thickness too.
            for (std::size_t k = 1; k < plan.stages().size(); ++k) {
                const Stage& before = plan.stages()[k - 1];
                if (plan.stages()[k].sync != Sync::kTeam) continue;
                CHECK((before.meet_after || before.sync == Sync::kTeam));
            }
        }
    }
}

int main(int argc, char** argv) {
    // Teams of three need a pool of three, whatever this machine has.
    setenv("OMP_NUM_THREADS", "4", 0);
    doctest::Context context(argc, argv);
    return context.run();
}

TEST_CASE("extra bending sweeps solve every bending row again after each pass, never first") {
    for (const int threads : {1, 3}) {
        Sheet cloth(12);
        ExactPlanner planner;
        ConstraintShape shape;
        shape.iterations = 2;
        shape.bending_sweeps = 3;
        const Planned p = plan_for(planner, cloth, threads, shape);
        for (std::size_t g = 0; g < cloth.set.batches().size(); ++g) {
            for (std::size_t k = 0; k < cloth.set.batches()[g].distances.size(); ++k) {
                CHECK(p.coverage.distances.at({g, static_cast<std::int64_t>(k)}) ==
                      std::make_pair(1, 1));
            }
            for (std::size_t k = 0; k < cloth.set.batches()[g].bendings.size(); ++k) {
                // Per pass: once in the sweep, three times alone; only the first pass's
                // sweep starts the multipliers.
                CHECK(p.coverage.bendings.at({g, static_cast<std::int64_t>(k)}) ==
                      std::make_pair(1 + 2 * 3, 1));
            }
        }
    }
}
