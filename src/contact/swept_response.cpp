#include "contact/swept_response.h"

#include <algorithm>
#include <cmath>

#include "math/ccd.h"

namespace Brova {

namespace {
// Rounds of a substep that push colliding pairs apart before the rounds that put them back.
constexpr std::int32_t kPushRounds = 4;
// Where a push leaves a pair: this many tolerances apart along their separation.
constexpr double kPushGap = 10.0;
}  // namespace

bool SweptResponse::respond(std::vector<Particle>& particles, const ClothFeatures& features,
                            SweptState& state, const SweptTests& tests, std::int32_t round,
                            int ranks) {
    // Every hit of the round, in one order whatever the team: the pushes of a round depend on
    // the order they are made in, and a run must not depend on its thread count.
    found_hits_.clear();
    for (int r = 0; r < ranks; ++r) {
        const std::vector<std::int32_t>& hits = tests.hits(r);
        for (std::size_t k = 0; k + swept::kHitInts <= hits.size(); k += swept::kHitInts) {
            found_hits_.push_back({hits[k], hits[k + 1], hits[k + 2], hits[k + 3], hits[k + 4]});
        }
    }
    std::sort(found_hits_.begin(), found_hits_.end());
    found_hits_.erase(std::unique(found_hits_.begin(), found_hits_.end()), found_hits_.end());
    bool any = false;
    for (const auto& hit : found_hits_) {
        const std::int32_t* ids = hit.data() + 1;
        // First the pushes, which keep the motion along the cloth (cloth in constant near
        // contact slides instead of sticking); then, or where a push has nothing to go by,
        // the pair put back where the substep began, which always ends the rounds.
        if (round < kPushRounds && push_apart(particles, features, state, hit.data())) {
            for (int k = 0; k < 4; ++k) {
                state.changed[ids[k]] = round + 1;
                // Its near pairs are tested again whatever the cloth around it does.
                state.crushed[ids[k]] = 1;
            }
            any = true;
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            const std::int32_t v = ids[k];
            if (state.put_back[v] != 0) continue;
            state.put_back[v] = 1;
            state.changed[v] = round + 1;  // tested again in the next round
            particles[v].position = state.start[v];
            particles[v].old_position = state.start[v];
            reverted_.push_back(v);
            ++reverts_;
            any = true;
        }
    }
    return any;
}

bool SweptResponse::push_apart(std::vector<Particle>& particles, const ClothFeatures& features,
                               const SweptState& state, const std::int32_t* hit) {
    const std::int32_t* ids = hit + 1;
    Vector3d a[4];
    for (int k = 0; k < 4; ++k) a[k] = state.start[ids[k]];
    // The substep began free of crossings: the side of the triangle's plane the vertex was on,
    // or of the plane through both edges, is where the pair belongs. The pair's separation
    // across it is a weighted sum of the four positions (weights of the features' nearest
    // points at the start).
    double beta[4];
    if (hit[0] == 1) {
        const Vector3d w = ccd::nearest_on_triangle(a[0], a[1], a[2], a[3]).weights;
        beta[0] = 1.0;
        for (int k = 0; k < 3; ++k) beta[k + 1] = -w[k];
    } else {
        double s = 0.0, t = 0.0;
        ccd::nearest_on_segments(a[0], a[1], a[2], a[3], s, t);
        beta[0] = 1.0 - s;
        beta[1] = s;
        beta[2] = t - 1.0;
        beta[3] = -t;
    }
    Vector3d between = Vector3d::Zero();
    for (int k = 0; k < 4; ++k) between += beta[k] * a[k];
    Vector3d normal = between;
    const double length = normal.norm();
    const double side = normal.dot(between);
    if (!(length > 0.0) || side == 0.0 || !std::isfinite(side)) return false;  // no side to go by
    normal *= (side > 0.0 ? 1.0 : -1.0) / length;
    double apart = 0.0, weight = 0.0;
    double mobility[4];
    for (int k = 0; k < 4; ++k) {
        const Particle& q = particles[ids[k]];
        // A particle put back stays where the substep began.
        mobility[k] = state.put_back[ids[k]] != 0 ? 0.0 : std::max(q.inverse_mass, 0.0);
        apart += beta[k] * normal.dot(q.position);
        weight += beta[k] * beta[k] * mobility[k];
    }
    if (!(weight > 0.0) || !std::isfinite(apart)) return false;  // nothing can move
    // To a small gap; a pair that ends apart yet met on the way (a triangle turning past a
    // vertex) a gap farther.
    const double gap = kPushGap * features.tolerance;
    const double target = apart >= gap ? apart + gap : gap;
    const double correction = (target - apart) / weight;
    // Inelastic: where the positions say the pair approached across the substep, the old
    // positions (the velocity's other end) move so that it ends the substep neither
    // approaching nor thrown apart; a pair that was parting keeps its parting speed.
    double before = 0.0;  // the separation across at the old positions
    for (int k = 0; k < 4; ++k) before += beta[k] * normal.dot(particles[ids[k]].old_position);
    const double kept = std::max(apart - before, 0.0);
    const double old_correction = (target - kept - before) / weight;
    if (!std::isfinite(old_correction)) return false;
    // The candidates hold cloth that can meet a particle within the margin of where they were
    // found (for this substep's moves, when found in it): a push beyond it could meet cloth
    // they do not hold.
    const double margin = swept::kMargin * features.longest_edge;
    Vector3d moved[4];
    for (int k = 0; k < 4; ++k) {
        moved[k] = particles[ids[k]].position + (correction * beta[k] * mobility[k]) * normal;
        if (!((moved[k] - state.found_at[ids[k]]).squaredNorm() <= margin * margin)) return false;
    }
    for (int k = 0; k < 4; ++k) {
        Particle& q = particles[ids[k]];
        q.position = moved[k];
        q.old_position += (old_correction * beta[k] * mobility[k]) * normal;
    }
    return true;
}

}  // namespace Brova
