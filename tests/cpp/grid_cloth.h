#pragma once

// A small cloth for the C++ tests: n x n particles one unit apart with structural and shear
// edges and a hinge across every cell's diagonal, in a constraint set of its own.

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "constraints/bending_constraint.h"
#include "constraints/constraint_set.h"
#include "constraints/distance_constraint.h"

namespace test_cloth {

using namespace Brova;

struct GridCloth {
    int n;
    std::vector<Particle> particles;
    ConstraintSet set;

    // Compliances of the row and column edges, the shear edges and the hinges.
    GridCloth(int size, double rows, double columns, double shear, double hinges) : n(size) {
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) particles.emplace_back(Vector3d(c, r, 0));
        }
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                if (c + 1 < n) distance(id(r, c), id(r, c + 1), rows);
                if (r + 1 < n) distance(id(r, c), id(r + 1, c), columns);
                if (r + 1 < n && c + 1 < n) {
                    distance(id(r, c), id(r + 1, c + 1), shear);
                    set.add(std::make_unique<BendingConstraint>(
                        id(r, c), id(r + 1, c + 1), id(r, c + 1), id(r + 1, c), 0.0, hinges));
                }
            }
        }
    }
    int id(int r, int c) const { return r * n + c; }
    void distance(int a, int b, double compliance) {
        const double rest = (particles[a].position - particles[b].position).norm();
        set.add(std::make_unique<DistanceConstraint>(a, b, rest, compliance));
    }
};

// The particles of a row, and the lowest of them.
template <class Row>
std::vector<std::int32_t> particles_of(const Row& r) {
    if constexpr (std::is_same_v<Row, ConstraintSet::DistanceRow>) {
        return {r.p1, r.p2};
    } else {
        return {r.p1, r.p2, r.p3, r.p4};
    }
}

template <class Row>
std::int32_t lowest(const Row& r) {
    const auto p = particles_of(r);
    return *std::min_element(p.begin(), p.end());
}

}  // namespace test_cloth
