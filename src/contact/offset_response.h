#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "contact/contact_mesh.h"
#include "contact/proximity_search.h"
#include "math/math_types.h"
#include "math/particle.h"
#include "parallel/step_plan.h"

namespace Brova {

// The response of the bounded contact: a vertex nearer a triangle, or an edge nearer an edge,
// than the contact offset is pushed back out to it along the direction between the two at the
// substep's start (the side each was on), by inverse masses and barycentric weights (PBD point-
// triangle and edge-edge contacts), with Coulomb friction on the pair's sliding in the substep:
// held below the static limit, slowed by the kinetic one above it. Inelastic along the normal,
// so layers pressed together rest, and their motion along each other is kept but for friction.
//
// Jacobi: every pair's corrections are computed from the same positions into a buffer, and
// each particle sums its own in a fixed order (pairs listed per particle when the candidates
// change) and takes their mean: the same bytes on any team.
class OffsetResponse {
public:
    struct Settings {
        double offset;            // contact distance
        double static_friction;   // ratio of the tangential to the normal correction held
        double kinetic_friction;  // share of it taken once sliding
        // Per particle: where it was when the pairs were found (a pair is at least its found
        // gap less the most two of its particles have drifted relative to each other apart).
        const Vector3d* found_at;
        // Per particle: being untangled (null: none). Pairs between two tangled features are
        // the untangling's: no side to keep.
        const std::uint8_t* tangled;
    };

    // Every thread of the region, after the candidates changed: each particle's list of pair
    // slots.
    void index(const ContactMesh& mesh, const ProximitySearch& pairs, ThreadTeam& team,
               Executor& executor);
    // Every thread of the region: one Jacobi pass over the candidate pairs. `start` where the
    // substep began; `rest` the rest shape (pairs already within the offset at rest are the
    // cloth's own shape, not contacts).
    void solve(const ContactMesh& mesh, const ProximitySearch& pairs,
               std::vector<Particle>& particles, const Vector3d* start,
               const std::vector<Vector3d>& rest, const Settings& settings, ThreadTeam& team,
               Executor& executor);
    // Pairs in contact in the last pass (diagnostics).
    long long contacts() const { return contacts_; }

private:
    // Pair k's corrections of its four particles into corrections_[4k..4k+3]; whether it is in
    // contact.
    bool vertex_triangle(const ContactMesh& mesh, const ProximitySearch& pairs, std::size_t k,
                         const std::vector<Particle>& particles, const Vector3d* start,
                         const std::vector<Vector3d>& rest, const Settings& settings);
    bool edge_edge(const ContactMesh& mesh, const ProximitySearch& pairs, std::size_t k,
                   const std::vector<Particle>& particles, const Vector3d* start,
                   const std::vector<Vector3d>& rest, const Settings& settings);
    // Whether a pair found `found_gap` apart is surely beyond the offset now.
    static bool surely_apart(const std::int32_t ids[4], int split, double found_gap,
                             const std::vector<Particle>& particles, const Settings& settings);
    // Writes the corrections of a contact of particles ids with gradient weights `weights`
    // (+ first feature, - second) along `normal`, `depth` inside the offset.
    void correct(std::size_t slot, const std::int32_t ids[4], const double weights[4],
                 const Vector3d& normal, double depth, const std::vector<Particle>& particles,
                 const Vector3d* start, const Settings& settings);

    std::vector<Vector3d> corrections_;  // 4 per pair: vertex-triangle pairs first
    std::vector<std::uint8_t> active_;   // per pair: in contact this pass
    std::vector<double> nearest2_;       // per vertex-triangle pair: squared distance now
    std::vector<std::int32_t> slot_start_, slot_list_;  // per particle: its slots, ascending
    std::vector<std::int32_t> next_;  // index(): per thread and particle, counts then positions
    std::vector<long long> counted_;  // per thread: contacts
    long long contacts_ = 0;
};

}  // namespace Brova
