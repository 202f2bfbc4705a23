#pragma once

#include <cstdint>
#include <vector>

#include "contact/candidate_search.h"
#include "contact/coloured_pass.h"
#include "contact/exact_order_pass.h"
#include "contact/spatial_hash.h"
#include "parallel/particle_tiles.h"
#include "parallel/step_plan.h"

namespace Brova {

// The cloth against itself: particles closer than the world's thickness that are not mesh
// neighbours are pushed apart, with friction, at the end of every substep. Candidates found
// with a margin (CandidateSearch) feed one of two passes: the exact-order pass (the engine's
// own order, particle after particle) or, in fast mode, the coloured pass.
class SelfContact {
public:
    // Fast mode: the coloured pass, and a hash table that grows with the cloth.
    void set_fast(bool fast) {
        if (fast != fast_) search_.invalidate();  // each mode keeps its own candidates
        fast_ = fast;
    }
    bool fast() const { return fast_; }
    // Rebuild the hash within a frame once any particle has moved farther than fraction x the
    // thickness since the last build (0: once per frame). Throws std::invalid_argument for a
    // negative or non-finite fraction; nothing changes then.
    void set_refresh(double fraction);
    double refresh() const { return refresh_; }
    long long hash_builds() const { return hash_builds_; }
    // The mesh neighbours changed: candidates leave out the old ones.
    void links_changed() { search_.invalidate(); }
    void clear();
    // The tiles the fast pass follows (outside any region).
    void set_tiles(const ParticleTiles& tiles) { coloured_.set_tiles(tiles); }

    // Outside any region, before the substeps of a frame with a positive thickness.
    void begin_frame(const std::vector<Particle>& particles, double thickness, int threads);
    // Every thread of the region, at the end of a substep (after the team met).
    void solve(const ContactScene& scene, const ContactPass& pass, bool exclude_rest,
               ThreadTeam& team, Executor& executor);

private:
    void build_hash(const std::vector<Particle>& particles, double thickness);
    bool moved_beyond(const std::vector<Particle>& particles, double distance) const;

    bool fast_ = false;
    double refresh_ = 0.0;
    long long hash_builds_ = 0;
    SpatialHash hash_{10007, 0.08};
    std::vector<Vector3d> hash_positions_;  // positions at the last build, kept while refreshing
    CandidateSearch search_;
    ExactOrderPass exact_;
    ColouredPass coloured_;
};

}  // namespace Brova
