#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cloth/crossings.h"
#include "contact/candidate_search.h"
#include "contact/contact_grid.h"
#include "math/math_types.h"
#include "math/particle.h"
#include "parallel/step_plan.h"

namespace Brova {

// Cloth that never passes through itself. Over each substep every particle moves on a straight
// line from where the substep began; a vertex that would pass through a triangle, or an edge
// through an edge, on the way (continuous tests of the pair's motion, math/ccd.h) is answered
// in rounds until no pair collides. The first rounds push each colliding pair apart along the
// direction between its features at the substep's start, an inelastic response that keeps the
// motion along the cloth, so cloth in constant near contact slides; later rounds, and pairs a
// push cannot help, put the pair back where the substep began. The start of a substep is free
// of crossings, so the loop ends, at the latest with every moving pair put back, and so is the
// end of every substep.
//
// Candidates: particles closer than a search radius (the longest rest edge and twice a margin)
// where they were found, which hold while no particle moves farther than the margin from
// there; mesh neighbours and particles closer than the radius at rest are left out (pieces of
// one neighbourhood cannot fold through each other under the bending of any fabric), which
// leaves a flat or gently curved cloth without candidates. Each candidate pair stands for its
// vertices' triangles and edges.
//
// Cloth that begins a frame crossed (loaded tangled, or crossed by something the solver does
// not control: positions set from Python, a teleported collider) is untangled frame by frame:
// the crossing edges cut the cloth into pieces, the smallest piece cut off by a crossing is
// mirrored across the plane it passed through, and its particles skip the continuous tests
// for that frame.
class ContinuousContact {
public:
    // The cloths' triangles (global particle indices) and rest positions; outside any region.
    void set_mesh(const std::vector<std::array<std::int32_t, 3>>& triangles,
                  const std::vector<Vector3d>& rest_positions);
    bool has_mesh() const { return !triangles_.empty(); }
    const std::vector<std::array<std::int32_t, 3>>& triangles() const { return triangles_; }
    void clear();

    // Outside any region, before a frame's substeps: looks for crossings when due, untangles
    // what it finds and returns the count found (-1: not looked for this frame).
    long long begin_frame(std::vector<Particle>& particles, double thickness, int threads);
    // Every thread of the region, last in the substep; `starts`: where each particle stood when
    // the substep began.
    void solve(const ContactScene& scene, const Vector3d* starts, ThreadTeam& team,
               Executor& executor);

    // Untangling of cloth found crossed (on by default): off, crossings found are only counted.
    void set_untangling(bool on) { untangling_ = on; }
    bool untangling() const { return untangling_; }
    // The particles the last untangling moved.
    const std::vector<std::int32_t>& untangled() const { return untangled_; }
    // The particles put back in the last substep (read after the team met).
    const std::vector<std::int32_t>& reverted() const { return reverted_list_; }
    // Crossings found at the last look (diagnostics).
    long long crossings() const { return crossings_; }
    // Particles put back since construction (diagnostics, benchmarks).
    long long reverts() const { return reverts_; }

private:
    // Finds the candidate pairs within `radius`, for edges no longer than `longest`.
    void search(const ContactScene& scene, double radius, double longest, ThreadTeam& team,
                Executor& executor);
    // Tests rank's candidate pairs and its share of the near ones; appends the particles of
    // colliding ones to its list.
    // `reach`: the longest edge in this substep, and the tolerance.
    // `round`: the round of this substep's tests.
    void test_pairs(const std::vector<Particle>& particles, double reach, std::int32_t round,
                    int rank, int ranks);
    // The triangles and edges of particles i and j against each other.
    void test_pair(const Particle* p, std::int32_t i, std::int32_t j, double reach,
                   std::int32_t round, std::vector<std::int32_t>& hits) const;
    // Whether the pair of particles ids collides in this substep: a vertex and a triangle
    // (split 1) or two edges (split 2).
    bool collides(const Particle* p, const std::int32_t ids[4], int split,
                  std::int32_t round) const;
    void untangle(std::vector<Particle>& particles, double thickness);
    // Mirrors particle i across the plane (normal, point) to `gap` beyond it, and exempts it
    // from this frame's continuous tests.
    void mirror(std::vector<Particle>& particles, std::int32_t i, const Vector3d& normal,
                const Vector3d& point, double gap);
    // The leader, after a round's tests: answers every hit of the round (pushes in the first
    // rounds, puts back after); whether it moved anything.
    bool respond(std::vector<Particle>& particles, std::int32_t round, int ranks);
    // Moves a colliding pair's particles (by their inverse masses) apart along the direction
    // between its features at the substep's start, to a small gap; false when there is no
    // direction to go by, the pair is apart along it already, or nothing can move.
    bool push_apart(std::vector<Particle>& particles, const std::int32_t* hit);

    std::vector<std::array<std::int32_t, 3>> triangles_;
    std::vector<std::array<std::int32_t, 2>> edges_;
    // Per particle: its triangles [tri_start_[i], tri_start_[i + 1]) of tri_list_, its edges
    // likewise.
    std::vector<std::int32_t> tri_start_, tri_list_, edge_start_, edge_list_;
    std::vector<std::vector<int>> neighbours_;  // mesh neighbours, ascending
    std::vector<Vector3d> rest_;
    double longest_edge_ = 0.0;
    // Near pairs: particles closer than 1.5 longest edges at rest, not mesh neighbours.
    std::vector<std::int32_t> near_first_, near_second_;
    std::vector<double> near_rest_;
    std::vector<double> edge_rest_;
    std::vector<std::uint8_t> crushed_;  // per particle, this substep: an edge of it crushed

    const Vector3d* start_ = nullptr;   // positions at the substep's start (solve's)
    std::vector<Vector3d> found_at_;    // positions the candidates were found at
    std::vector<std::uint8_t> exempt_;  // particles being untangled this frame
    // The round of this substep's tests after which the pass last moved a particle (-1: not
    // moved); a round tests again only the pairs of particles the round before moved.
    std::vector<std::int32_t> changed_;
    std::vector<std::uint8_t> put_back_;                   // per particle: put back in this substep
    std::vector<std::array<std::int32_t, 5>> found_hits_;  // the round's hits, ordered
    std::vector<std::int32_t> reverted_list_;
    std::vector<std::int32_t> untangled_;
    bool untangling_ = true;
    ContactGrid grid_;
    std::vector<std::vector<std::int32_t>> first_, second_;  // per thread: candidate pairs
    std::vector<std::vector<std::int32_t>> hits_;            // per thread: particles to put back
    std::vector<std::vector<int>> scratch_;
    // Per thread: farthest move this substep, from the start and from the candidates'
    // positions, and the longest edge.
    std::vector<double> reach_;
    std::vector<char> any_;
    int ranks_ = 0;                  // threads that found the candidates; 0: none
    double radius_ = 0.0;            // the search radius they were found with
    double searched_longest_ = 0.0;  // and the longest edge it allowed for
    double tolerance_ = 0.0;         // how close counts as touching
    long long crossings_ = -1;
    long long reverts_ = 0;
    int frames_since_look_ = 0;
    std::vector<Crossing> found_;           // scratch of the look for crossings
    std::vector<Vector3d> look_positions_;  // and the positions it looks at
};

}  // namespace Brova
