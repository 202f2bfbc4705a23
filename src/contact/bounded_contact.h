#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "contact/contact_mesh.h"
#include "contact/contour_untangling.h"
#include "contact/displacement_bounds.h"
#include "contact/motion_regions.h"
#include "contact/offset_response.h"
#include "contact/proximity_search.h"
#include "math/math_types.h"
#include "math/particle.h"
#include "parallel/step_plan.h"

namespace Brova {

// The fast mode's contact stage, last in every substep, after the constraints, the colliders
// and the particle contacts, so that whatever moved the cloth in the substep (a collider
// pressing it onto cloth included) is answered together:
//
//   1. candidates (ProximitySearch): the vertex-triangle and edge-edge pairs within a radius
//      that covers the substep's relative motion, kept while no particle drifts far;
//   2. the response (OffsetResponse): pairs nearer than the contact offset pushed apart, with
//      Coulomb friction between the layers;
//   3. the untangling (ContourUntangling) of cloth that began the frame crossed;
//   4. the bound (DisplacementBounds): each particle's motion over the substep scaled down
//      just enough that no pair of features can touch on the straight paths from the
//      substep's start. Pairs the search did not find are farther apart than any two
//      particles move relative to each other (the radius is widened first when they might
//      not be), so a substep that begins uncrossed ends uncrossed, at any thickness, and
//      a collider cannot push cloth through cloth.
//
// No continuous collision test, nothing put back with its velocity zeroed: a particle keeps
// its direction and the safe part of its motion.
class BoundedContact {
public:
    // The cloths' triangles (global particle indices) and rest positions; outside any region.
    void set_mesh(const std::vector<std::array<std::int32_t, 3>>& triangles,
                  const std::vector<Vector3d>& rest_positions);
    bool has_mesh() const { return !mesh_.empty(); }
    void clear();
    void set_untangling(bool on) { untangling_on_ = on; }
    bool untangling() const { return untangling_on_; }
    void set_friction(double static_friction, double kinetic_friction) {
        static_friction_ = static_friction;
        kinetic_friction_ = kinetic_friction;
    }

    // Outside any region, before a frame's substeps: the crossings found when looked for
    // (-1: not looked for this frame).
    long long begin_frame(const std::vector<Particle>& particles, double thickness, int threads);
    // Every thread of the region, before solve(): where each particle stood when the substep
    // began.
    void begin_substep(const std::vector<Vector3d>& starts, const std::vector<Particle>& particles,
                       ThreadTeam& team, Executor& executor);
    // Every thread of the region, last in the substep.
    void solve(std::vector<Particle>& particles, const std::vector<Vector3d>& rest, double h,
               ThreadTeam& team, Executor& executor);

    // The distance pairs are kept apart by: the thickness, within a share of the shortest
    // edge (nearer pairs at rest would be contacts of the cloth with itself), and never 0.
    double offset() const { return offset_; }
    // Diagnostics: searches, particles scaled (this substep, since construction), contacts.
    long long searches() const { return search_.searches(); }
    long long scaled() const { return bounds_.scaled(); }
    long long last_scaled() const { return bounds_.last_scaled(); }
    long long contacts() const { return response_.contacts(); }
    long long crossings() const { return untangling_.crossings(); }
    LookSchedule untangling_schedule() const { return untangling_.schedule(); }
    void set_untangling_schedule(const LookSchedule& s) { untangling_.set_schedule(s); }

private:
    // Per particle, its motion in the substep (MotionRegions), and its drifts since the
    // candidates were found (at the substep's start, now) from the centres of their boxes: a
    // pair's distance changes only by relative motion, which through any centre is at most the
    // sum of the two particles'. Whether every particle is within the reach it was searched
    // with. from_positions: the displacements from the particles first.
    void measure(const std::vector<Particle>& particles, bool from_positions, ThreadTeam& team,
                 Executor& executor);
    // The leader, in measure(): the motion regions, wide enough for the substep's motion.
    void place_regions(int ranks);
    // Searches again at the substep's start, each particle's reach from its motion now, when
    // measure() found one beyond its reach (or nothing was searched yet).
    void ensure_candidates(ThreadTeam& team, Executor& executor);

    ContactMesh mesh_;
    ProximitySearch search_;
    OffsetResponse response_;
    DisplacementBounds bounds_;
    ContourUntangling untangling_;
    MotionRegions regions_;
    bool regions_set_ = false;     // assigned in this substep
    bool from_zero_ = false;       // this substep measures from no motion (the last attempt)
    std::vector<double> longest_;  // per thread: the longest edge at the substep's start
    bool untangling_on_ = true;
    double static_friction_ = 0.3;
    double kinetic_friction_ = 0.3;
    double offset_ = 0.0;
    double thickness_ = 0.0;

    std::vector<Vector3d> start_, disp_, found_at_;
    std::vector<double> motion_, drift_start_, drift_now_;  // per particle, see measure()
    std::vector<double> allowed_;  // per particle: the motion its search allows for
    std::vector<double> reach_;    // per particle: its search reach
    bool found_ = false;
    bool within_ = false;  // every particle within its allowance (measure())
    // Per thread and set (displacement, drift to the start, drift to now): box.
    std::vector<Vector3d> lo_, hi_;
    std::vector<char> beyond_;  // per thread: a particle beyond its allowance
    Vector3d centres_[3] = {Vector3d::Zero(), Vector3d::Zero(), Vector3d::Zero()};
    double spread_ = 0.0;  // half the diagonal of the displacements' box
};

}  // namespace Brova
