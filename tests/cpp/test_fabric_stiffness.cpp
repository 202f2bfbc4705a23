// The fabric model's conversions from measured properties to compliances, with values worked
// out by hand.

#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include <cmath>
#include <limits>

#include "cloth/fabric_stiffness.h"

using namespace Brova;

TEST_CASE("an edge's compliance is L^2 / (E A)") {
    // E = 100 N/m over A = 0.01 m^2 on an edge of L = 0.1 m: k = 100 * 0.01 / 0.01 = 100 N/m.
    CHECK(fabric::edge_compliance(100.0, 0.01, 0.1) == doctest::Approx(0.01));
    // Half the length, a quarter of the compliance: k = 100 * 0.01 / 0.0025 = 400.
    CHECK(fabric::edge_compliance(100.0, 0.01, 0.05) == doctest::Approx(0.0025));
    // A stitch (zero rest length) is rigid whatever the fabric.
    CHECK(fabric::edge_compliance(100.0, 0.01, 0.0) == 0.0);
}

TEST_CASE("a hinge's compliance is A / (c B L^2)") {
    // B = 1e-5 N m, L = 0.1 m, A = 0.005 m^2, c = 1.5: k = 1.5e-5 * 0.01 / 0.005 = 3e-5.
    CHECK(fabric::hinge_compliance(1e-5, 0.1, 0.005, 1.5) == doctest::Approx(1.0 / 3e-5));
    // The mesh calibration doubles it against c = 1: k = 2 * 1e-5 * 0.01 / 0.005 = 4e-5.
    CHECK(fabric::hinge_compliance(1e-5, 0.1, 0.005, fabric::kMeshHingeCalibration) ==
          doctest::Approx(25000.0));
    // Between triangles of no area there is no hinge to stiffen.
    CHECK(fabric::hinge_compliance(1e-5, 0.1, 0.0, 1.5) == fabric::kNoStiffness);
}

TEST_CASE("a property the fabric does not have is a large, finite compliance") {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double stiffness : {0.0, -3.0, inf, nan}) {
        CAPTURE(stiffness);
        CHECK(fabric::compliance_of(stiffness) == fabric::kNoStiffness);
        CHECK(std::isfinite(fabric::edge_compliance(stiffness, 0.01, 0.1)));
    }
    CHECK(fabric::compliance_of(4.0) == 0.25);
}

TEST_CASE("a direction's property blends warp and weft by the squared cosine") {
    // A quarter of the warp's 10 and three quarters of the weft's 2.
    CHECK(fabric::directional(10.0, 2.0, 0.25) == doctest::Approx(4.0));
    CHECK(fabric::directional(10.0, 2.0, 1.0) == 10.0);  // along the warp
    CHECK(fabric::directional(10.0, 2.0, 0.0) == 2.0);   // along the weft
}
