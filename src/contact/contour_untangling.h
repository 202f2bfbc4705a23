#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cloth/crossings.h"
#include "contact/contact_mesh.h"
#include "contact/look_schedule.h"
#include "math/math_types.h"
#include "math/particle.h"

namespace Brova {

// Cloth that begins a frame crossed (loaded tangled, set from Python, pushed through by
// something the solver does not control) taken apart gently, after the global intersection
// analysis of Baraff et al. (2003) and the contour minimisation of Volino and
// Magnenat-Thalmann (2006): each crossing edge is given a side of the triangle it passes
// through (where the larger of the pieces the crossing edges cut its cloth into lies, or,
// where they cut nothing off, where most of its cloth is; a crossing with no clear side is
// left to the others), and its cloth near the crossing (kPatchRings edges out, the crossed
// triangles' particles left out) is moved that way as a whole, kMaxSpeed at most, shape and
// velocity kept, until the contour has left the cloth. No particle jumps.
//
// The particles of the crossing edges and triangles and their neighbours are marked tangled:
// the bounded pass and the response leave pairs between two tangled features to the
// untangling (the contour moves on by an edge a frame at most; the rest of the moved cloth
// stays bounded like any other).
class ContourUntangling {
public:
    // Particles move at most this fast while untangled.
    static constexpr double kMaxSpeed = 0.5;

    void clear();
    // Outside any region, before a frame's substeps: looks for crossings when due (the first
    // frame, every frame while some are found, and every kLookPeriod frames); returns the
    // count found (-1: not looked for).
    long long begin_frame(const ContactMesh& mesh, const std::vector<Particle>& particles,
                          bool untangle);
    // The leader, each substep: moves the parts of the cloth planned to go over by kMaxSpeed x h.
    void push(std::vector<Particle>& particles, double h);
    // Per particle: part of a crossing's neighbourhood this frame; null when nothing crosses.
    const std::uint8_t* tangled() const { return active() ? tangled_.data() : nullptr; }
    bool active() const { return !plans_.empty(); }
    long long crossings() const { return crossings_; }
    // When the next look is due, as a state file keeps it.
    LookSchedule schedule() const { return {crossings_, frames_since_look_}; }
    void set_schedule(const LookSchedule& schedule) {
        crossings_ = schedule.crossings;
        frames_since_look_ = schedule.frames_since_look;
    }

private:
    // One crossing with a side: the edge, the triangle, and the side of the triangle's plane
    // (along its normal's sign) the edge goes to.
    struct Plan {
        std::int32_t a, b, triangle;
        double side;
    };
    void plan(const ContactMesh& mesh, const std::vector<Particle>& particles);
    // Grows the patch from the crossing edges' ends by kPatchRings edges.
    void spread_patch(const ContactMesh& mesh);

    static constexpr int kLookPeriod = 8;
    static constexpr int kPatchRings = 24;
    std::vector<Crossing> found_;
    std::vector<Plan> plans_;
    std::vector<std::uint8_t> tangled_;
    std::vector<Vector3d> positions_;
    std::vector<Vector3d> direction_;  // per particle: the sum of the sides it goes to
    std::vector<std::int32_t> patch_;  // the particles with a direction, in the order found

    long long crossings_ = -1;
    int frames_since_look_ = 0;
};

}  // namespace Brova
