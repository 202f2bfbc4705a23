#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "contact/contact_mesh.h"
#include "contact/proximity_search.h"
#include "math/math_types.h"
#include "parallel/step_plan.h"

namespace Brova {

// Where two convex features stand apart: the unit direction from the second's nearest point
// to the first's, and the distance. The plane through the nearest points across `normal`
// separates them (gap 0: touching, no direction).
struct Separation {
    Vector3d normal = Vector3d::Zero();
    double gap = 0.0;
};
Separation vertex_triangle_separation(const Vector3d& p, const Vector3d& a, const Vector3d& b,
                                      const Vector3d& c);
Separation edge_edge_separation(const Vector3d& p1, const Vector3d& q1, const Vector3d& p2,
                                const Vector3d& q2);

// How far the two features close along `normal` when each particle moves by its displacement
// (first: the first feature's particles): the most any point of the second advances along it,
// less the least any point of the first does. Features `gap` apart along a separating plane
// cannot touch on the straight paths while it is below gap (the plane moving at the second's
// pace separates them throughout). `clamped` counts no point as receding: larger, and never
// larger again once a particle's displacement is scaled towards zero.
double approach(const Vector3d& normal, const Vector3d* first, int first_count,
                const Vector3d* second, int second_count, bool clamped);

// The bounded pass: scales particles' displacements over a substep towards zero, each by the
// least factor its unsafe pairs ask, until every candidate pair closes by at most kSafeShare of
// its gap at the substep's start (less a least gap kept between any two). Scaling by the factor a
// pair asks makes it safe whatever the other factors (a smaller factor only slows it further, under
// the clamped measure), so the rounds end: the first judge by the true approach (layers moving
// together are left alone), the later by the clamped one, which a pair once safe stays under. Only
// what is unsafe goes: a particle keeps its direction and the rest of its motion.
//
// Pairs whose features both touch a particle marked tangled are not limited (the untangling
// takes them apart); pairs the search did not find are the caller's (ProximitySearch's radius).
class DisplacementBounds {
public:
    // The share of a pair's gap it may close in a substep.
    static constexpr double kSafeShare = 0.8;

    // Every thread of the region. `disp` (per particle, x - start) is scaled in place;
    // `start` the positions where the substep began (and the pairs' gaps are measured);
    // `found_at` where the pairs were found (a pair is at least its found gap less the most
    // two of its particles have drifted relative to each other since apart); `least` the gap
    // no pair may close below.
    void limit(const ContactMesh& mesh, const ProximitySearch& pairs, const Vector3d* start,
               Vector3d* disp, const std::uint8_t* tangled, const Vector3d* found_at, double least,
               ThreadTeam& team, Executor& executor);
    // Particles scaled in the last limit() and since construction (diagnostics).
    long long last_scaled() const { return last_scaled_; }
    long long scaled() const { return scaled_total_; }

private:
    // The factor pair k of the given kind asks for (1: safe).
    double vertex_triangle_factor(const ContactMesh& mesh, const ProximitySearch& pairs,
                                  std::size_t k, const Vector3d* start, const Vector3d* disp,
                                  const std::uint8_t* tangled, bool clamped) const;
    double edge_edge_factor(const ContactMesh& mesh, const ProximitySearch& pairs, std::size_t k,
                            const Vector3d* start, const Vector3d* disp,
                            const std::uint8_t* tangled, bool clamped) const;
    // The cheap test: a pair none of whose particles moves relative to one of the other
    // feature's by more than kSafeShare of the least gap the pair can have now is safe (no
    // point of one feature comes nearer a point of the other by more). ids: split first.
    bool surely_safe(const std::int32_t ids[4], int split, double found_gap, const Vector3d* start,
                     const Vector3d* disp) const;

    const Vector3d* found_at_ = nullptr;
    double least_ = 0.0;
    // Per thread: (particle, factor) of this round's unsafe pairs.
    // (each a cache line apart from the next: a header changes with every ask).
    struct alignas(64) Asks {
        std::vector<std::pair<std::int32_t, double>> list;
    };
    std::vector<Asks> asks_;
    std::vector<double> factor_;         // per particle, this round; 1 untouched
    std::vector<std::int32_t> touched_;  // particles whose factor_ this round set
    std::vector<std::uint8_t> changed_;  // per particle: scaled in the last round (touched_)
    std::vector<char> more_;             // whether the last round scaled anything
    long long last_scaled_ = 0;
    long long scaled_total_ = 0;
};

}  // namespace Brova
