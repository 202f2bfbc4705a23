#include "contact/coloured_pass.h"

#include "parallel/grain.h"

namespace Brova {

namespace {
// Colours of pairs (one bit each per particle); pairs of a particle with more candidates than
// this are left to the leader.
constexpr int kMaxColours = 64;
}  // namespace

void ColouredPass::solve(const ContactScene& scene, const ContactPass& pass,
                         const CandidateSearch& search, bool searched, ThreadTeam& team,
                         Executor& executor) {
    if (searched && team.leader()) coloured_ = false;
    executor.on_leader(team, [&] {
        if (!coloured_) colour(scene.particles.size(), search);
        if (planned_threads_ != team.size()) plan(team.size());
    });
    std::vector<Particle>& particles = scene.particles;
    executor.run(steps_, team, [&](const Block& block, int) {
        if (block.task == kNearTile) {
            const auto k = static_cast<std::size_t>(block.begin);
            for (std::int32_t p = tile_pair_start_[k]; p < tile_pair_start_[k + 1]; ++p) {
                solve_pair(particles, pass, near_pairs_[p].i, near_pairs_[p].j);
            }
        } else {
            for (std::int64_t k = block.begin; k < block.end; ++k) {
                solve_pair(particles, pass, pairs_[k].i, pairs_[k].j);
            }
        }
        return false;
    });
}

void ColouredPass::solve_pair(std::vector<Particle>& particles, const ContactPass& pass,
                              std::int32_t i, std::int32_t j) const {
    if (particles[i].inverse_mass == 0.0) return;
    resolve_contact(particles, pass, i, j);
}

void ColouredPass::colour(std::size_t n, const CandidateSearch& search) {
    // Greedy colouring in pair order (ascending i, then j): deterministic, and a pair takes the
    // lowest colour neither of its particles has yet.
    pairs_.clear();
    pair_colour_.clear();
    near_pairs_.clear();
    tile_pair_start_.assign(static_cast<std::size_t>(tiles_.count) + 1, 0);
    colour_used_.assign(n, 0);
    for (int r = 0; r < search.ranks(); ++r) {
        const std::vector<std::int32_t>& first = search.first(r);
        const std::vector<std::int32_t>& second = search.second(r);
        for (std::size_t k = 0; k < first.size(); ++k) {
            const std::int32_t i = first[k];
            const std::int32_t j = second[k];
            // (Particles added since the tiles were laid out belong to none.)
            if (tiles_.count > 0 && j - i < tiles_.width && i / tiles_.width < tiles_.count) {
                near_pairs_.push_back({i, j});
                ++tile_pair_start_[static_cast<std::size_t>(i / tiles_.width) + 1];
                continue;
            }
            const std::uint64_t free = ~(colour_used_[i] | colour_used_[j]);
            const int c = free == 0 ? kMaxColours : __builtin_ctzll(free);
            if (c < kMaxColours) {
                colour_used_[i] |= std::uint64_t{1} << c;
                colour_used_[j] |= std::uint64_t{1} << c;
            }
            pairs_.push_back({i, j});
            pair_colour_.push_back(static_cast<std::uint8_t>(c));
        }
    }
    for (int t = 0; t < tiles_.count; ++t) tile_pair_start_[t + 1] += tile_pair_start_[t];
    // Counting sort by colour keeps the pair order within each colour.
    colour_start_.assign(kMaxColours + 2, 0);
    for (const std::uint8_t c : pair_colour_) ++colour_start_[c + 1];
    for (int c = 0; c <= kMaxColours; ++c) colour_start_[c + 1] += colour_start_[c];
    next_.assign(colour_start_.begin(), colour_start_.end() - 1);
    scratch_.resize(pairs_.size());
    for (std::size_t k = 0; k < pairs_.size(); ++k) scratch_[next_[pair_colour_[k]]++] = pairs_[k];
    pairs_.swap(scratch_);
    coloured_ = true;
    planned_threads_ = 0;  // planned again for these pairs
}

void ColouredPass::plan(int threads) {
    steps_.reset(threads);
    planned_threads_ = threads;
    // A near pair reaches at most into the next tile, as a row does.
    if (!near_pairs_.empty()) tiles_.add_stages(steps_, kNearTile);
    for (int c = 0; c <= kMaxColours; ++c) {
        const std::int32_t begin = colour_start_[c];
        const std::int32_t end = colour_start_[c + 1];
        if (begin == end) continue;
        // Pairs of one colour share no particle; the leftovers past the last colour may.
        const bool shared = c < kMaxColours && threads > 1 &&
                            end - begin >= static_cast<std::int32_t>(kMinSharedGroup);
        if (shared) {
            steps_.open(Sync::kBarrier, true);
            for (int rank = 0; rank < threads; ++rank) {
                Block block;
                block.task = kColour;
                block.begin = begin + static_cast<std::int64_t>(end - begin) * rank / threads;
                block.end = begin + static_cast<std::int64_t>(end - begin) * (rank + 1) / threads;
                if (block.end > block.begin) steps_.add(rank, block);
            }
        } else {
            steps_.open(Sync::kLeader, true);
            Block block;
            block.task = kColour;
            block.begin = begin;
            block.end = end;
            steps_.add(0, block);
        }
    }
    steps_.close_stage();
}

}  // namespace Brova
