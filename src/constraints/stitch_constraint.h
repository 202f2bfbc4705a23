#pragma once

#include "constraints/distance_constraint.h"

namespace Brova {

// Pulls two particles together: a distance constraint with rest length 0, solved by the same
// projection and batched with the distance rows.
class StitchConstraint final : public DistanceConstraint {
public:
    StitchConstraint(int p1, int p2, double compliance)
        : DistanceConstraint(p1, p2, 0.0, compliance) {}
};

}  // namespace Brova
