#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// Where a cloth passes through itself (or through another cloth): every pair of an edge and a
// triangle that share no vertex, the edge crossing the triangle's interior. A static test of
// one configuration with its own grid, apart from the solver's contact code, so it can judge
// that code.
struct Crossing {
    std::int32_t a, b;      // the edge's ends, a < b
    std::int32_t triangle;  // index into the triangles given
};

// Finds every crossing of the triangles at `positions`, ordered by edge then triangle.
void find_crossings(const Vector3d* positions,
                    const std::vector<std::array<std::int32_t, 3>>& triangles,
                    std::vector<Crossing>& out);

// Whether segment p-q crosses triangle (a, b, c): a point strictly between its ends lies in
// the triangle. A segment in the triangle's plane does not cross it.
bool segment_crosses_triangle(const Vector3d& p, const Vector3d& q, const Vector3d& a,
                              const Vector3d& b, const Vector3d& c);

}  // namespace Brova
