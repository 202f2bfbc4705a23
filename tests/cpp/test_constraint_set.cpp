// The constraint set's colouring and rows: every colour group is a set of constraints that share
// no particle, each constraint is in exactly one group and one row, the rows carry what their
// objects hold (multipliers included), and the kernels project as XPBD says.

#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "constraints/bending_constraint.h"
#include "constraints/constraint_set.h"
#include "constraints/distance_constraint.h"
#include "constraints/membrane_set.h"
#include "constraints/stitch_constraint.h"
#include "constraints/volume_constraint.h"
#include "grid_cloth.h"

using namespace Brova;

namespace {

using test_cloth::lowest;
using test_cloth::particles_of;

// A grid cloth with a stitch, and a volume over two triangles (which reports no particles and
// is solved alone).
struct Grid : test_cloth::GridCloth {
    explicit Grid(int size) : GridCloth(size, 1e-6, 2e-6, 3e-6, 4e-6) {
        set.add(std::make_unique<StitchConstraint>(id(0, 0), id(n - 1, n - 1), 0.0));
        const std::vector<Triangle> surface = {{id(0, 0), id(0, 1), id(1, 0)},
                                               {id(0, 1), id(1, 1), id(1, 0)}};
        set.add(std::make_unique<VolumeConstraint>(surface, particles, 0.0));
    }
};

}  // namespace

TEST_CASE("no two constraints of a colour share a particle; each is coloured once") {
    for (const bool greedy : {false, true}) {
        CAPTURE(greedy);
        Grid grid(6);
        grid.set.colour(greedy);
        REQUIRE(grid.set.coloured());
        std::vector<int> seen(grid.set.constraints().size(), 0);
        for (const std::vector<int>& group : grid.set.colour_groups()) {
            std::set<int> used;
            for (const int k : group) {
                ++seen[static_cast<std::size_t>(k)];
                for (const int p :
                     grid.set.constraints()[static_cast<std::size_t>(k)]->particle_ids()) {
                    CHECK(used.insert(p).second);
                }
            }
        }
        CHECK(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
        // The same list colours the same way every time (a fixed seed).
        Grid again(6);
        again.set.colour(greedy);
        CHECK(again.set.colour_groups() == grid.set.colour_groups());
    }
}

TEST_CASE("first fit needs no more colours than the randomised independent sets") {
    Grid exact(8), fast(8);
    exact.set.colour(false);
    fast.set.colour(true);
    CHECK(fast.set.colour_groups().size() <= exact.set.colour_groups().size());
}

TEST_CASE("the rows hold every distance and bending once, by lowest particle, volumes apart") {
    Grid grid(5);
    grid.set.colour(false);
    std::set<std::vector<std::int32_t>> distances, bendings;
    for (const ConstraintSet::Batch& batch : grid.set.batches()) {
        std::set<std::int32_t> used;  // the rows of a batch share no particle either
        for (const auto& r : batch.distances) {
            distances.insert(particles_of(r));
            for (const std::int32_t p : particles_of(r)) CHECK(used.insert(p).second);
        }
        for (const auto& r : batch.bendings) {
            bendings.insert(particles_of(r));
            for (const std::int32_t p : particles_of(r)) CHECK(used.insert(p).second);
        }
        CHECK(std::is_sorted(batch.distances.begin(), batch.distances.end(),
                             [](const auto& a, const auto& b) { return lowest(a) < lowest(b); }));
        CHECK(std::is_sorted(batch.bendings.begin(), batch.bendings.end(),
                             [](const auto& a, const auto& b) { return lowest(a) < lowest(b); }));
        // Each row is set up from its own constraint.
        for (std::size_t k = 0; k < batch.distances.size(); ++k) {
            const auto* d = static_cast<const DistanceConstraint*>(batch.distance_setup[k].owner);
            CHECK(d->p1() == batch.distances[k].p1);
            CHECK(d->p2() == batch.distances[k].p2);
            CHECK(d->rest_length() == batch.distances[k].rest_length);
        }
    }
    // 4 x 5 edges each way, 16 shear edges and the stitch; 16 hinges.
    CHECK(distances.size() == 4 * 5 * 2 + 16 + 1);
    CHECK(bendings.size() == 16);
    REQUIRE(grid.set.serial().size() == 1);
    CHECK(grid.set.serial()[0] == grid.set.constraints().back().get());
}

TEST_CASE("a row's alpha is compliance / h^2 and its multiplier is its object's") {
    Grid grid(3);
    grid.set.colour(true);
    grid.set.set_step(0.01);
    for (ConstraintSet::Batch& batch : grid.set.batches()) {
        for (std::size_t k = 0; k < batch.distances.size(); ++k) {
            Constraint* owner = batch.distance_setup[k].owner;
            CHECK(batch.distances[k].alpha ==
                  doctest::Approx(owner->get_compliance() / (0.01 * 0.01)));
            batch.distances[k].lambda = 0.5 + static_cast<double>(k);
            CHECK(owner->get_lambda() == batch.distances[k].lambda);
        }
        for (std::size_t k = 0; k < batch.bendings.size(); ++k) {
            CHECK(batch.bendings[k].alpha == doctest::Approx(4e-6 / 1e-4));
            batch.bending_setup[k].owner->set_lambda(-2.0);
            CHECK(batch.bendings[k].lambda == -2.0);
        }
    }
    // Colouring again keeps every multiplier with its constraint.
    std::vector<double> before;
    for (const auto& c : grid.set.constraints()) before.push_back(c->get_lambda());
    grid.set.colour(false);
    for (std::size_t k = 0; k < before.size(); ++k) {
        CHECK(grid.set.constraints()[k]->get_lambda() == before[k]);
    }
}

TEST_CASE("a distance row projects both ends by their inverse masses") {
    // Two particles 2 apart, rest length 1, rigid: C = 1, w = 1 + 1, so dlambda = -1/2 and each
    // end moves 1/2 towards the other; with the second immovable the first moves all of it.
    for (const double w2 : {1.0, 0.0}) {
        std::vector<Particle> p = {Particle(Vector3d(0, 0, 0)), Particle(Vector3d(2, 0, 0))};
        p[1].inverse_mass = w2;
        ConstraintSet set;
        set.add(std::make_unique<DistanceConstraint>(0, 1, 1.0, 0.0));
        set.colour(true);
        set.set_step(0.01);
        set.batches()[0].distances[0].lambda = 7.0;  // the first iteration starts it at 0
        set.solve_distances(0, 0, 1, p.data(), true);
        const double moved = w2 == 1.0 ? 0.5 : 1.0;
        CHECK(p[0].position.x() == doctest::Approx(moved));
        CHECK(p[1].position.x() == doctest::Approx(2.0 - (1.0 - moved)));
        CHECK(std::abs(set.constraints()[0]->get_lambda()) == doctest::Approx(1.0 / (1.0 + w2)));
    }
}

namespace {

// The triangles of a size x size sheet of unit cells, as membranes with the warp along y.
MembraneSet membrane_sheet(int size, std::vector<Particle>& particles) {
    MembraneSet set;
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c) particles.emplace_back(Vector3d(c, r, 0));
    }
    auto id = [size](int r, int c) { return r * size + c; };
    for (int r = 0; r + 1 < size; ++r) {
        for (int c = 0; c + 1 < size; ++c) {
            for (const std::array<int, 3> t :
                 {std::array<int, 3>{id(r, c), id(r, c + 1), id(r + 1, c + 1)},
                  std::array<int, 3>{id(r, c), id(r + 1, c + 1), id(r + 1, c)}}) {
                set.add(
                    t,
                    {particles[t[0]].position, particles[t[1]].position, particles[t[2]].position},
                    Vector3d(0, 1, 0), 1.0, 1.0, 1.0);
            }
        }
    }
    return set;
}

}  // namespace

TEST_CASE("no two membrane triangles of a colour share a particle; each is coloured once") {
    std::vector<Particle> particles;
    MembraneSet set = membrane_sheet(6, particles);
    const std::size_t count = set.size();
    set.colour();
    REQUIRE(set.size() == count);
    std::size_t total = 0;
    const auto& rows = set.rows();
    long long start = 0;
    for (std::size_t g = 0; g < set.groups(); ++g) {
        std::set<int> seen;
        for (long long k = start; k < start + set.group_size(g); ++k) {
            for (const int p : rows[k].p) CHECK(seen.insert(p).second);
        }
        start += set.group_size(g);
        total += static_cast<std::size_t>(set.group_size(g));
    }
    CHECK(total == count);
}

TEST_CASE("a membrane measures stretch in its own warp and weft, wherever its grain lies") {
    // Warp at 30 degrees in the triangle's plane; the triangle stretched 10 % across the warp.
    const double t = 30.0 * 3.14159265358979323846 / 180.0;
    const Vector3d u(std::cos(t), std::sin(t), 0.0);
    const Vector3d v(-std::sin(t), std::cos(t), 0.0);
    const std::array<Vector3d, 3> rest = {Vector3d(0, 0, 0), Vector3d(1, 0, 0),
                                          Vector3d(0.3, 0.8, 0)};
    auto stretched = [&] {
        std::vector<Particle> p;
        for (const Vector3d& x : rest) p.emplace_back(x + 0.1 * x.dot(v) * v);
        p[0].inverse_mass = 0.0;
        return p;
    };
    auto solved = [&](double warp_stiffness, double weft_stiffness) {
        MembraneSet set;
        REQUIRE(set.add({0, 1, 2}, rest, u, warp_stiffness, weft_stiffness, 0.0));
        set.colour();
        set.set_step(0.01);
        std::vector<Particle> p = stretched();
        for (int it = 0; it < 50; ++it) set.solve(0, 0, 1, p.data(), it == 0);
        return p;
    };
    const std::vector<Particle> before = stretched();
    // Stiff along the warp only: the stretch across it is none of its business.
    const std::vector<Particle> warp_only = solved(1e9, 0.0);
    for (int k = 0; k < 3; ++k) {
        CHECK((warp_only[k].position - before[k].position).norm() < 1e-12);
    }
    // Stiff along the weft only: the corners go back across the warp and only across it, so
    // the area (F's determinant, the weft stretch here) returns to its rest value.
    const std::vector<Particle> weft_only = solved(0.0, 1e9);
    for (int k = 1; k < 3; ++k) {
        CHECK(std::abs((weft_only[k].position - before[k].position).dot(u)) < 1e-9);
    }
    auto area = [](const Vector3d& a, const Vector3d& b, const Vector3d& c) {
        return 0.5 * (b - a).cross(c - a).norm();
    };
    const double rest_area = area(rest[0], rest[1], rest[2]);
    CHECK(area(before[0].position, before[1].position, before[2].position) ==
          doctest::Approx(1.1 * rest_area));
    CHECK(area(weft_only[0].position, weft_only[1].position, weft_only[2].position) ==
          doctest::Approx(rest_area).epsilon(1e-6));
}

TEST_CASE("a degenerate membrane triangle, or a warp across its plane, is refused") {
    MembraneSet set;
    CHECK_FALSE(set.add({0, 1, 2}, {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(2, 0, 0)},
                        Vector3d(1, 0, 0), 1.0, 1.0, 1.0));
    CHECK_FALSE(set.add({0, 1, 2}, {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)},
                        Vector3d(0, 0, 1), 1.0, 1.0, 1.0));
    CHECK(set.empty());
}
