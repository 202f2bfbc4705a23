// The bounded contact's kernels with literal inputs (the separation of two features, how far a
// motion closes it), and its pass driven directly: random motions of two sheets a little apart
// end with no edge through a triangle, every particle keeping its direction, the same on teams
// of one and two threads. Expected values are worked out by hand in the comments.

#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include <array>
#include <random>
#include <vector>

#include "cloth/crossings.h"
#include "contact/contact_mesh.h"
#include "contact/displacement_bounds.h"
#include "contact/motion_regions.h"
#include "contact/proximity_search.h"
#include "parallel/step_plan.h"
#include "parallel/thread_pool.h"

using namespace Brova;

TEST_CASE("the separation of a vertex from a triangle and of two edges") {
    const Vector3d a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    // Straight above the inside: one unit up.
    Separation s = vertex_triangle_separation(Vector3d(0.2, 0.2, 1), a, b, c);
    CHECK(s.gap == doctest::Approx(1.0));
    CHECK(s.normal.isApprox(Vector3d(0, 0, 1)));
    // Beyond corner b: from b to (2, -1, 0), sqrt 2 along (1, -1, 0) / sqrt 2.
    s = vertex_triangle_separation(Vector3d(2, -1, 0), a, b, c);
    CHECK(s.gap == doctest::Approx(std::sqrt(2.0)));
    CHECK(s.normal.isApprox(Vector3d(1, -1, 0).normalized()));
    // A triangle of no area is its longest edge: (0.5, 1, 0) is one unit from a-b's middle.
    s = vertex_triangle_separation(Vector3d(0.5, 1, 0), a, b, Vector3d(0.5, 0, 0));
    CHECK(s.gap == doctest::Approx(1.0));
    // Crossed edges one unit apart: the first's middle is below the second's, normal down.
    s = edge_edge_separation(Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0.5, -1, 1),
                             Vector3d(0.5, 1, 1));
    CHECK(s.gap == doctest::Approx(1.0));
    CHECK(s.normal.isApprox(Vector3d(0, 0, -1)));
    // Touching: no distance (to rounding).
    s = vertex_triangle_separation(Vector3d(0.2, 0.2, 0), a, b, c);
    CHECK(s.gap < 1e-12);
}

TEST_CASE("how far a motion closes a gap along its normal") {
    const Vector3d up(0, 0, 1);
    // The vertex (first) goes down 0.3 while the triangle (second) comes up 0.2: 0.5.
    const Vector3d down[1] = {Vector3d(0, 0, -0.3)};
    const Vector3d rising[3] = {Vector3d(0, 0, 0.2), Vector3d(0, 0, 0.1), Vector3d(0.5, 0, 0)};
    CHECK(approach(up, down, 1, rising, 3, false) == doctest::Approx(0.5));
    // Both going up 0.4 together close nothing; the clamped measure counts no recession: 0.4.
    const Vector3d lifted[1] = {Vector3d(0.7, 0, 0.4)};
    const Vector3d all_up[3] = {Vector3d(0, 0, 0.4), Vector3d(0, 0, 0.4), Vector3d(0, 0, 0.4)};
    CHECK(approach(up, lifted, 1, all_up, 3, false) == doctest::Approx(0.0));
    CHECK(approach(up, lifted, 1, all_up, 3, true) == doctest::Approx(0.4));
    // Sliding along the plane over a resting triangle closes nothing.
    const Vector3d sliding[1] = {Vector3d(3, -2, 0)};
    const Vector3d resting[3] = {Vector3d::Zero(), Vector3d::Zero(), Vector3d::Zero()};
    CHECK(approach(up, sliding, 1, resting, 3, false) == doctest::Approx(0.0));
}

namespace {

// Two n x n sheets one unit a cell, `gap` apart along z, triangulated along one diagonal.
struct TwoSheets {
    std::vector<Vector3d> rest;
    std::vector<std::array<std::int32_t, 3>> triangles;

    TwoSheets(int n, double gap) {
        for (int sheet = 0; sheet < 2; ++sheet) {
            const auto base = static_cast<std::int32_t>(rest.size());
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c)
                    rest.emplace_back(c + 0.3 * sheet, r + 0.2 * sheet, sheet * gap);
            }
            for (int r = 0; r + 1 < n; ++r) {
                for (int c = 0; c + 1 < n; ++c) {
                    const std::int32_t i = base + r * n + c;
                    triangles.push_back({i, i + 1, i + n + 1});
                    triangles.push_back({i, i + n + 1, i + n});
                }
            }
        }
    }
};

// Random displacements scaled by the pass on a team of `threads`; returns them.
std::vector<Vector3d> bounded(const TwoSheets& scene, const std::vector<Vector3d>& moves,
                              int threads) {
    ContactMesh mesh;
    mesh.build(scene.triangles, scene.rest);
    ProximitySearch search;
    MotionRegions regions;
    regions.assign_one(scene.rest.size());  // measured from no motion: true for any two
    DisplacementBounds bounds;
    std::vector<Vector3d> disp = moves;
    std::vector<double> reach(scene.rest.size(), 0.0), drift(scene.rest.size(), 0.0);
    for (std::size_t i = 0; i < moves.size(); ++i) {
        reach[i] = moves[i].norm() / DisplacementBounds::kSafeShare;
    }
    Executor executor;
    executor.prepare(threads);
    ThreadPool::shared().run(threads, [&](ThreadTeam& team) {
        search.search(mesh, scene.rest.data(), reach.data(), team, executor);
        bounds.limit(mesh, search, scene.rest.data(), disp.data(), nullptr, regions, drift.data(),
                     1e-3, team, executor);
    });
    return disp;
}

}  // namespace

TEST_CASE("random motions of two sheets end with nothing crossed, directions kept") {
    const TwoSheets scene(6, 0.3);
    std::vector<Crossing> found;
    find_crossings(scene.rest.data(), scene.triangles, found);
    REQUIRE(found.empty());
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int crossed_unbounded = 0;
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<Vector3d> moves(scene.rest.size());
        // The lower sheet rises into the upper one, both wander: they would interleave.
        for (std::size_t i = 0; i < moves.size(); ++i) {
            const double z = i < moves.size() / 2 ? 0.3 : 0.0;
            moves[i] = Vector3d(0.3 * unit(random), 0.3 * unit(random), z + 0.2 * unit(random));
        }
        std::vector<Vector3d> end(scene.rest.size());
        for (std::size_t i = 0; i < end.size(); ++i) end[i] = scene.rest[i] + moves[i];
        find_crossings(end.data(), scene.triangles, found);
        crossed_unbounded += found.empty() ? 0 : 1;

        const std::vector<Vector3d> one = bounded(scene, moves, 1);
        CHECK(one == bounded(scene, moves, 2));
        for (std::size_t i = 0; i < end.size(); ++i) {
            end[i] = scene.rest[i] + one[i];
            // Scaled towards no motion, never turned: d = s m with 0 <= s <= 1.
            const double s =
                moves[i].squaredNorm() > 0.0 ? one[i].dot(moves[i]) / moves[i].squaredNorm() : 0.0;
            CHECK(s >= 0.0);
            CHECK(s <= 1.0);
            CHECK((one[i] - s * moves[i]).norm() < 1e-12);
        }
        find_crossings(end.data(), scene.triangles, found);
        CHECK(found.empty());
    }
    CHECK(crossed_unbounded > 10);  // the motions were ones that cross
}
