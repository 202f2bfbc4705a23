// The bounded contact's kernels with literal inputs (the separation of two features, how far a
// motion closes it), and its pass driven directly: random motions of two sheets a little apart
// end with no edge through a triangle, every particle keeping its direction, the same on teams
// of one and two threads. Expected values are worked out by hand in the comments.

#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "cloth/crossings.h"
#include "contact/contact_mesh.h"
#include "contact/displacement_bounds.h"
#include "contact/motion_regions.h"
#include "contact/proximity_search.h"
#include "math/ccd.h"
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
    DisplacementBounds bounds;
    std::vector<Vector3d> disp = moves;
    std::vector<double> reach(scene.rest.size(), 0.0);
    for (std::size_t i = 0; i < moves.size(); ++i) {
        reach[i] = moves[i].norm() / DisplacementBounds::kSafeShare;
    }
    Executor executor;
    executor.prepare(threads);
    ThreadPool::shared().run(threads, [&](ThreadTeam& team) {
        search.search(mesh, scene.rest.data(), reach.data(), team, executor);
        bounds.limit(mesh, search, scene.rest.data(), disp.data(), nullptr, scene.rest.data(), 1e-3,
                     team, executor);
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

TEST_CASE("the search finds exactly the pairs within their reach, on any team") {
    // Two sheets crumpled at random, each particle with a reach of its own: every pair of
    // features sharing no particle, judged by brute force.
    TwoSheets scene(6, 0.3);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> reach(scene.rest.size());
    for (std::size_t i = 0; i < reach.size(); ++i) {
        scene.rest[i] += Vector3d(0.4 * unit(random), 0.4 * unit(random), 0.4 * unit(random));
        reach[i] = 0.15 * (1.0 + unit(random));
    }
    ContactMesh mesh;
    mesh.build(scene.triangles, scene.rest);
    const auto& x = scene.rest;
    std::vector<std::array<std::int32_t, 2>> vt, ee;
    for (std::int32_t v = 0; v < static_cast<std::int32_t>(x.size()); ++v) {
        for (std::int32_t t = 0; t < static_cast<std::int32_t>(scene.triangles.size()); ++t) {
            const auto& tri = scene.triangles[t];
            if (tri[0] == v || tri[1] == v || tri[2] == v) continue;
            const double r = reach[v] + std::max({reach[tri[0]], reach[tri[1]], reach[tri[2]]});
            if (ccd::point_triangle_distance2(x[v], x[tri[0]], x[tri[1]], x[tri[2]]) <= r * r) {
                vt.push_back({v, t});
            }
        }
    }
    const auto& edges = mesh.edges();
    for (std::size_t e = 0; e < edges.size(); ++e) {
        for (std::size_t f = e + 1; f < edges.size(); ++f) {
            const auto &a = edges[e], &b = edges[f];
            if (a[0] == b[0] || a[0] == b[1] || a[1] == b[0] || a[1] == b[1]) continue;
            const double r =
                std::max(reach[a[0]], reach[a[1]]) + std::max(reach[b[0]], reach[b[1]]);
            if (ccd::segment_distance2(x[a[0]], x[a[1]], x[b[0]], x[b[1]]) <= r * r) {
                ee.push_back({static_cast<std::int32_t>(e), static_cast<std::int32_t>(f)});
            }
        }
    }
    REQUIRE(vt.size() > 50);  // crumpled enough to have pairs, not so much that all are
    REQUIRE(vt.size() < x.size() * scene.triangles.size() / 4);
    std::vector<std::array<std::int32_t, 2>> first_vt, first_ee;
    for (const int threads : {1, 2}) {
        ProximitySearch search;
        Executor executor;
        executor.prepare(threads);
        ThreadPool::shared().run(threads, [&](ThreadTeam& team) {
            search.search(mesh, x.data(), reach.data(), team, executor);
        });
        if (threads == 1) {
            first_vt = search.vertex_triangle();
            first_ee = search.edge_edge();
        } else {
            CHECK(search.vertex_triangle() == first_vt);
            CHECK(search.edge_edge() == first_ee);
        }
        auto found_vt = search.vertex_triangle(), found_ee = search.edge_edge();
        std::sort(found_vt.begin(), found_vt.end());
        std::sort(found_ee.begin(), found_ee.end());
        CHECK(found_vt == vt);
        CHECK(found_ee == ee);
        // Each pair's gap is its distance where found.
        for (std::size_t k = 0; k < search.edge_edge().size(); ++k) {
            const auto &a = edges[search.edge_edge()[k][0]], &b = edges[search.edge_edge()[k][1]];
            CHECK(search.edge_edge_gap()[k] == doctest::Approx(std::sqrt(ccd::segment_distance2(
                                                   x[a[0]], x[a[1]], x[b[0]], x[b[1]]))));
        }
    }
}

TEST_CASE("motion regions measure each particle from its region and its neighbours") {
    // Regions of size 1: particles 0 and 1 share region (0, 0, 0), particle 2 is in its
    // neighbour (1, 0, 0), particle 3 far off in (5, 0, 0).
    const std::vector<Vector3d> at = {Vector3d(0.1, 0.1, 0.1), Vector3d(0.9, 0.5, 0.5),
                                      Vector3d(1.5, 0.5, 0.5), Vector3d(5.5, 0.5, 0.5)};
    const std::vector<Vector3d> disp = {Vector3d(0, 0, 0), Vector3d(2, 0, 0), Vector3d(1, 0, 3),
                                        Vector3d(7, 7, 7)};
    for (const int threads : {1, 2}) {
        MotionRegions regions;
        regions.assign(at.data(), at.size(), 1.0);
        REQUIRE(regions.regions() == 3);
        Executor executor;
        executor.prepare(threads);
        ThreadPool::shared().run(threads, [&](ThreadTeam& team) {
            const auto [r0, r1] = team.share(static_cast<long long>(regions.regions()));
            regions.centres(0, static_cast<std::size_t>(r0), static_cast<std::size_t>(r1),
                            [&](std::size_t i) { return disp[i]; });
            team.barrier();
            regions.spreads(0, static_cast<std::size_t>(r0), static_cast<std::size_t>(r1));
            team.barrier();
        });
        // Centres (1, 0, 0) and (1, 0, 3), 3 apart: each of the two neighbours spreads 3; the
        // far region has no neighbour.
        CHECK(regions.bound(0, 0, disp[0]) == doctest::Approx(1.0 + 3.0));
        CHECK(regions.bound(0, 1, disp[1]) == doctest::Approx(1.0 + 3.0));
        CHECK(regions.bound(0, 2, disp[2]) == doctest::Approx(0.0 + 3.0));
        CHECK(regions.bound(0, 3, disp[3]) == doctest::Approx(0.0));
        CHECK(regions.neighbours(0, 2));
        CHECK_FALSE(regions.neighbours(2, 3));
    }
}
