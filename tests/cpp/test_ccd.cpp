// The continuous collision kernels of math/ccd.h with literal inputs: the coplanarity cubic, its
// roots, the nearest points of triangles and segments, and the two tests built on them. Every
// expected value is worked out by hand in the comment beside it.

#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include <vector>

#include "math/ccd.h"

using namespace Brova;

namespace {

// The triangle of the tests: the unit right triangle in the plane z = 0, at rest.
const Vector3d kA(0, 0, 0), kB(1, 0, 0), kC(0, 1, 0);

// A point moving from `from` to `to` against the resting triangle.
bool point_hits_triangle(const Vector3d& from, const Vector3d& to, double eta) {
    const Vector3d a[4] = {from, kA, kB, kC};
    const Vector3d b[4] = {to, kA, kB, kC};
    return ccd::vertex_triangle(a, b, eta);
}

std::vector<double> roots(const ccd::Cubic& f) {
    std::vector<double> times;
    ccd::for_each_root(f, 1e-12, [&](double t) {
        times.push_back(t);
        return false;
    });
    return times;
}

}  // namespace

TEST_CASE("the coplanarity cubic of a point falling through a triangle's plane") {
    // x0..x2 the triangle, x3 the point from (0.2, 0.2, 1) to (0.2, 0.2, -1): det(x1 - x0,
    // x2 - x0, x3 - x0) = z of the point = 1 - 2t.
    const Vector3d a[4] = {kA, kB, kC, Vector3d(0.2, 0.2, 1)};
    const Vector3d b[4] = {kA, kB, kC, Vector3d(0.2, 0.2, -1)};
    const ccd::Cubic f = ccd::coplanarity(a, b);
    CHECK(f.c[0] == doctest::Approx(1.0));
    CHECK(f.c[1] == doctest::Approx(-2.0));
    CHECK(f.c[2] == doctest::Approx(0.0));
    CHECK(f.c[3] == doctest::Approx(0.0));
    CHECK(f.at(0.5) == doctest::Approx(0.0));
}

TEST_CASE("Bernstein bounds rule out a root only where all four share a strict sign") {
    // 1 - 2t: Bernstein coefficients 1, 1/3, -1/3, -1.
    CHECK(ccd::may_vanish(ccd::Cubic{{1, -2, 0, 0}}));
    // 1 + t + t^2 + t^3 and its negative: 1, 4/3, 2, 4 (all positive).
    CHECK_FALSE(ccd::may_vanish(ccd::Cubic{{1, 1, 1, 1}}));
    CHECK_FALSE(ccd::may_vanish(ccd::Cubic{{-1, -1, -1, -1}}));
    // (t - 1/2)^2 = 1/4 - t + t^2: 1/4, -1/12, -1/12, 1/4.
    CHECK(ccd::may_vanish(ccd::Cubic{{0.25, -1, 1, 0}}));
    // t: starts at zero, so the bounds cannot rule it out.
    CHECK(ccd::may_vanish(ccd::Cubic{{0, 1, 0, 0}}));
}

TEST_CASE("roots in the step are found earliest first; touches count, the step's start not") {
    // (t - 1/4)(t - 3/4)(t - 2) = t^3 - 3t^2 + 2.1875t - 0.375: two roots in (0, 1], f(1) =
    // -0.1875 is not a root.
    const std::vector<double> two = roots(ccd::Cubic{{-0.375, 2.1875, -3, 1}});
    REQUIRE(two.size() == 2);
    CHECK(two[0] == doctest::Approx(0.25).epsilon(1e-9));
    CHECK(two[1] == doctest::Approx(0.75).epsilon(1e-9));
    // (t - 1/2)^2 only touches zero at its minimum.
    const std::vector<double> touch = roots(ccd::Cubic{{0.25, -1, 1, 0}});
    REQUIRE(touch.size() == 1);
    CHECK(touch[0] == doctest::Approx(0.5));
    // f = t is zero only where the step begins: features that start touching and part have
    // not collided.
    CHECK(roots(ccd::Cubic{{0, 1, 0, 0}}).empty());
    // 1 - t reaches the plane exactly at the step's end.
    const std::vector<double> end = roots(ccd::Cubic{{1, -1, 0, 0}});
    REQUIRE_FALSE(end.empty());
    CHECK(end.back() == doctest::Approx(1.0));
    // The search stops at the first time the test accepts.
    int calls = 0;
    CHECK(ccd::for_each_root(ccd::Cubic{{-0.375, 2.1875, -3, 1}}, 1e-12, [&](double) {
        ++calls;
        return true;
    }));
    CHECK(calls == 1);
}

TEST_CASE("the nearest point of a triangle in each of its regions") {
    struct Case {
        Vector3d p, weights, offset;
    };
    const Case cases[] = {
        // Above the inside: weights 1 - 0.2 - 0.2 of a and 0.2 of b and c, straight above.
        {{0.2, 0.2, 1}, {0.6, 0.2, 0.2}, {0, 0, 1}},
        // Beyond vertex a, beyond vertex b, beyond vertex c.
        {{-1, -1, 0}, {1, 0, 0}, {-1, -1, 0}},
        {{2, -1, 0}, {0, 1, 0}, {1, -1, 0}},
        {{-1, 3, 0}, {0, 0, 1}, {-1, 2, 0}},
        // Beside edge ab (its midpoint (0.5, 0, 0)), beside edge ac ((0, 0.25, 0)).
        {{0.5, -1, 0}, {0.5, 0.5, 0}, {0, -1, 0}},
        {{-2, 0.25, 0}, {0.75, 0, 0.25}, {-2, 0, 0}},
        // Beyond the hypotenuse bc: its midpoint (0.5, 0.5, 0).
        {{1, 1, 0}, {0, 0.5, 0.5}, {0.5, 0.5, 0}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.p.transpose());
        const ccd::NearestOnTriangle n = ccd::nearest_on_triangle(c.p, kA, kB, kC);
        CHECK((n.weights - c.weights).norm() == doctest::Approx(0.0));
        CHECK((n.offset - c.offset).norm() == doctest::Approx(0.0));
        CHECK(ccd::point_triangle_distance2(c.p, kA, kB, kC) ==
              doctest::Approx(c.offset.squaredNorm()));
    }
}

TEST_CASE("the nearest points of two segments: crossing, parallel, past an end, degenerate") {
    struct Case {
        Vector3d p1, q1, p2, q2;
        double s, t, distance2;
    };
    const Case cases[] = {
        // Skew, crossing over each other's middles one unit apart.
        {{0, 0, 0}, {2, 0, 0}, {1, -1, 1}, {1, 1, 1}, 0.5, 0.5, 1.0},
        // Parallel one unit apart: any pair is nearest; the first segment's start is taken.
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, 0.0, 0.0, 1.0},
        // The second lies past the first's end: (1, 0, 0) to (3, 1, 0), 2^2 + 1^2.
        {{0, 0, 0}, {1, 0, 0}, {3, 1, 0}, {3, 2, 0}, 1.0, 0.0, 5.0},
        // A point against a segment: its foot (0.25 along it), 1 away.
        {{0.25, 1, 0}, {0.25, 1, 0}, {0, 0, 0}, {1, 0, 0}, 0.0, 0.25, 1.0},
    };
    for (const Case& c : cases) {
        double s = -1.0, t = -1.0;
        ccd::nearest_on_segments(c.p1, c.q1, c.p2, c.q2, s, t);
        CHECK(s == doctest::Approx(c.s));
        CHECK(t == doctest::Approx(c.t));
        CHECK(ccd::segment_distance2(c.p1, c.q1, c.p2, c.q2) == doctest::Approx(c.distance2));
    }
}

TEST_CASE("a point collides with a triangle only by reaching its plane inside it") {
    const double eta = 1e-3;
    // Through the inside, and from above onto the plane at the step's end.
    CHECK(point_hits_triangle({0.2, 0.2, 1}, {0.2, 0.2, -1}, eta));
    CHECK(point_hits_triangle({0.2, 0.2, 1}, {0.2, 0.2, 0}, eta));
    // Through the plane beside the triangle (2.1 from the hypotenuse's midpoint).
    CHECK_FALSE(point_hits_triangle({2, 2, 1}, {2, 2, -1}, eta));
    // Down to 0.0005 above it without reaching the plane: never coplanar, so no collision.
    CHECK_FALSE(point_hits_triangle({0.2, 0.2, 1}, {0.2, 0.2, 0.0005}, eta));
    // Parallel to the plane above it.
    CHECK_FALSE(point_hits_triangle({0.2, 0.2, 0.5}, {0.3, 0.1, 0.5}, eta));
    // A triangle falling onto a resting point: only the relative motion counts.
    const Vector3d up(0, 0, 1), down(0, 0, -1);
    const Vector3d a[4] = {{0.2, 0.2, 0}, kA + up, kB + up, kC + up};
    const Vector3d b[4] = {{0.2, 0.2, 0}, kA + down, kB + down, kC + down};
    CHECK(ccd::vertex_triangle(a, b, eta));
}

TEST_CASE("two edges collide only by meeting within the tolerance when coplanar") {
    const double eta = 1e-3;
    auto falls_onto_x_axis = [&](double x) {
        // Edge (0,0,0)-(1,0,0) at rest; a crosswise edge at height 1 falls to -1 above x, so
        // the two are coplanar at t = 1/2, when the second crosses the line y = 0 at x.
        const Vector3d a[4] = {{0, 0, 0}, {1, 0, 0}, {x, -0.5, 1}, {x, 0.5, 1}};
        const Vector3d b[4] = {{0, 0, 0}, {1, 0, 0}, {x, -0.5, -1}, {x, 0.5, -1}};
        return ccd::edge_edge(a, b, eta);
    };
    CHECK(falls_onto_x_axis(0.5));
    CHECK(falls_onto_x_axis(1.0 + 0.5 * eta));  // past the end, but within the tolerance
    CHECK_FALSE(falls_onto_x_axis(1.5));        // half a unit past the end
}
