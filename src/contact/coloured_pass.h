#pragma once

#include <cstdint>
#include <vector>

#include "contact/candidate_search.h"
#include "contact/exact_order_pass.h"
#include "parallel/particle_tiles.h"
#include "parallel/step_plan.h"

namespace Brova {

// The fast mode's self-contact pass: the candidate pairs, coloured greedily in pair order so
// that no particle appears twice in a colour, solved colour by colour in parallel. On a tiled
// cloth, pairs closer in index than a tile is wide go with the tile of their lower particle
// instead and are solved first, tile by tile. Pairs of a particle with more candidates than
// there are colours are left to the leader. Identical on any team size.
class ColouredPass {
public:
    // The tiles the pairs follow (outside any region); the pairs are coloured again.
    void set_tiles(const ParticleTiles& tiles) {
        tiles_ = tiles;
        coloured_ = false;
        planned_threads_ = 0;
    }
    void clear() {
        coloured_ = false;
        planned_threads_ = 0;
    }
    // Every thread of the region; `searched`: the candidates are new.
    void solve(const ContactScene& scene, const ContactPass& pass, const CandidateSearch& search,
               bool searched, ThreadTeam& team, Executor& executor);

private:
    void colour(std::size_t n, const CandidateSearch& search);
    void plan(int threads);
    void solve_pair(std::vector<Particle>& particles, const ContactPass& pass, std::int32_t i,
                    std::int32_t j) const;

    struct Pair {
        std::int32_t i, j;
    };
    enum Task : std::int32_t { kNearTile, kColour };
    ParticleTiles tiles_;
    std::vector<Pair> pairs_;  // by colour: [colour_start_[c], colour_start_[c + 1])
    std::vector<Pair> near_pairs_;
    std::vector<std::int32_t> tile_pair_start_;  // tile k: [start[k], start[k + 1]) of near_pairs_
    std::vector<Pair> scratch_;
    std::vector<std::int32_t> colour_start_;
    std::vector<std::int32_t> next_;
    std::vector<std::uint64_t> colour_used_;  // per particle: colours taken by its pairs
    std::vector<std::uint8_t> pair_colour_;
    bool coloured_ = false;
    StepPlan steps_;
    int planned_threads_ = 0;  // the team size steps_ is for; 0: none
};

}  // namespace Brova
