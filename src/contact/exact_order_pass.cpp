#include "contact/exact_order_pass.h"

#include <algorithm>

#include "contact/contact_constraint.h"
#include "parallel/borrowed.h"

namespace Brova {

void resolve_contact(std::vector<Particle>& particles, const ContactPass& pass, int i, int j) {
    ContactConstraint contact(i, j, pass.thickness, pass.compliance, pass.static_friction,
                              pass.kinetic_friction);
    contact.solve_with(particles, pass.h, pass.step);
}

void ExactOrderPass::prepare(std::size_t n, int threads) {
    schedule_.reserve(n);
    if (turns_.threads() == threads && turns_particles_ == n && !turns_.empty()) return;
    turns_.reset(threads);
    turns_.open(Sync::kTurns, false);
    turns_.add_shares(0, 0, static_cast<std::int64_t>(n));
    turns_.close_stage();
    turns_particles_ = n;
}

bool ExactOrderPass::scheduled(const ThreadTeam& team, bool searched) const {
    // Without a new search the plan of the last one holds (none: no search by a team of two).
    return team.size() == ContactSchedule::kThreads && (searched || schedule_.planned());
}

void ExactOrderPass::save(const ThreadTeam& team, const std::vector<Particle>& particles,
                          bool searched) {
    if (scheduled(team, searched)) {
        schedule_.save(team.rank(), particles.data(), particles.size());
    }
}

void ExactOrderPass::solve(const ContactScene& scene, const ContactPass& pass,
                           const SpatialHash& hash, CandidateSearch& search, bool searched,
                           ThreadTeam& team, Executor& executor) {
    if (scheduled(team, searched)) {
        solve_scheduled(scene, pass, hash, search, searched, team, executor);
        return;
    }
    if (team.leader()) {
        if (searched) schedule_.clear();  // it was planned for other candidates
        replay_ = true;
    }
    // Each thread's share of the particles in turn: the pass of one thread, cut where the team
    // would share the particles.
    executor.run(turns_, team, [&](const Block& block, int rank) {
        solve_range(scene, pass, hash, search, static_cast<std::size_t>(block.begin),
                    static_cast<std::size_t>(block.end), rank);
        return false;
    });
}

void ExactOrderPass::solve_scheduled(const ContactScene& scene, const ContactPass& pass,
                                     const SpatialHash& hash, CandidateSearch& search,
                                     bool searched, ThreadTeam& team, Executor& executor) {
    std::vector<Particle>& particles = scene.particles;
    // Decided from what every thread knows alike: the leader's plan must not change the answer
    // for a thread that has yet to ask.
    if (searched) {
        executor.on_leader(team, [&] {
            schedule_.plan(particles.size(), search.positions(), search.first(), search.second(),
                           search.ranks());
        });
    }
    {
        Borrowed<int> buffer(search.scratch(team.rank()));
        executor.run(schedule_.steps(), team, [&](const Block& block, int) {
            return scheduled_turn(scene, pass, hash, search, block.key, block.group, block.begin,
                                  block.end - block.begin, *buffer);
        });
    }
    if (executor.stopped_at(team) == PeerProgress::kNone) return;
    // From that contact on the pass asks the hash: run it as one thread would.
    executor.on_leader(team, [&] {
        schedule_.restore(particles.data(), particles.size());
        replay_ = true;
        solve_range(scene, pass, hash, search, 0, particles.size(), 0);
    });
}

bool ExactOrderPass::scheduled_turn(const ContactScene& scene, const ContactPass& pass,
                                    const SpatialHash& hash, CandidateSearch& search, int i,
                                    int rank, std::int64_t offset, std::int64_t count,
                                    std::vector<int>& buffer) {
    std::vector<Particle>& particles = scene.particles;
    // As in the serial pass: an immovable particle resolves no contacts of its own.
    if (particles[static_cast<std::size_t>(i)].inverse_mass == 0.0) return false;
    replay(particles, static_cast<std::size_t>(i), pass.thickness, hash, search,
           search.second(rank).data() + offset, search.cells(rank).data() + offset,
           static_cast<std::size_t>(count), buffer);
    bool ended = false;
    for (const int j : buffer) {
        if (j <= i) continue;
        resolve_contact(particles, pass, i, j);
        ended = ended || search.beyond(particles.data(), i, pass.margin2) ||
                search.beyond(particles.data(), j, pass.margin2);
    }
    return ended;
}

void ExactOrderPass::replay(const std::vector<Particle>& particles, std::size_t i, double thickness,
                            const SpatialHash& hash, const CandidateSearch& search,
                            const std::int32_t* candidates, const std::uint16_t* cells,
                            std::size_t count, std::vector<int>& out) {
    // By the cell a query visits first, then by index (a bucket lists its particles
    // ascending).
    out.clear();
    const Vector3d& pos = particles[i].position;
    const double r2 = thickness * thickness;
    constexpr std::size_t kMaxClose = 16;
    std::uint32_t keys[kMaxClose];
    std::int32_t close[kMaxClose];
    std::size_t close_count = 0;
    bool walk = false;
    for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t j = candidates[k];
        if (!((particles[j].position - pos).squaredNorm() < r2)) continue;
        if (cells[k] == 0) continue;  // no cell a query can visit holds its bucket
        // A bucket two cells share, or more close candidates than kept here: walk the box.
        walk = (cells[k] & CandidateSearch::kSeveralCells) != 0 || close_count == kMaxClose;
        if (walk) break;
        keys[close_count] = cells[k] & 0xFF;
        close[close_count++] = j;
    }
    if (close_count == 0 && !walk) return;
    std::int32_t lo[3], hi[3];
    const CandidateSearch::ReachBox& reach = search.reach(i);
    if (!walk && hash.query_box(pos, thickness, lo, hi)) {
        for (int a = 0; a < 3 && !walk; ++a) {
            walk =
                reach.size[a] == 0 || lo[a] < reach.lo[a] || hi[a] >= reach.lo[a] + reach.size[a];
        }
    } else {
        walk = true;
    }
    if (walk) {
        hash.replay_above(particles, pos, thickness, candidates, count, out);
        return;
    }
    // From the reach box's cell index to the query box's visiting order; cells outside the
    // query box are not visited.
    const std::int32_t size[3] = {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
    std::size_t kept = 0;
    for (std::size_t c = 0; c < close_count; ++c) {
        const std::int32_t z = static_cast<std::int32_t>(keys[c]) % reach.size[2];
        const std::int32_t y = static_cast<std::int32_t>(keys[c]) / reach.size[2] % reach.size[1];
        const std::int32_t x = static_cast<std::int32_t>(keys[c]) / (reach.size[2] * reach.size[1]);
        const std::int32_t qx = reach.lo[0] + x - lo[0];
        const std::int32_t qy = reach.lo[1] + y - lo[1];
        const std::int32_t qz = reach.lo[2] + z - lo[2];
        if (qx < 0 || qx >= size[0] || qy < 0 || qy >= size[1] || qz < 0 || qz >= size[2]) {
            continue;
        }
        keys[kept] = static_cast<std::uint32_t>((qx * size[1] + qy) * size[2] + qz);
        close[kept++] = close[c];
    }
    // Insertion sort by visiting order; equal keys keep their ascending indices.
    for (std::size_t a = 1; a < kept; ++a) {
        const std::uint32_t key = keys[a];
        const std::int32_t j = close[a];
        std::size_t b = a;
        for (; b > 0 && keys[b - 1] > key; --b) {
            keys[b] = keys[b - 1];
            close[b] = close[b - 1];
        }
        keys[b] = key;
        close[b] = j;
    }
    out.assign(close, close + kept);
}

void ExactOrderPass::solve_range(const ContactScene& scene, const ContactPass& pass,
                                 const SpatialHash& hash, CandidateSearch& search,
                                 std::size_t begin, std::size_t end, int share) {
    std::vector<Particle>& particles = scene.particles;
    bool& replaying = replay_;
    // Found by a team of this size, share `share`'s candidates are in its own lists.
    std::size_t rank = search.ranks() > share ? static_cast<std::size_t>(share) : 0;
    std::size_t k = 0;
    for (std::size_t i = begin; i < end; ++i) {
        // Walk to this particle's candidates (ranks hold ascending, consecutive ranges).
        while (rank < static_cast<std::size_t>(search.ranks()) &&
               (k >= search.first(static_cast<int>(rank)).size() ||
                search.first(static_cast<int>(rank))[k] < static_cast<std::int32_t>(i))) {
            if (k >= search.first(static_cast<int>(rank)).size()) {
                ++rank;
                k = 0;
            } else {
                ++k;
            }
        }
        std::size_t count = 0;
        const std::int32_t* candidates = nullptr;
        const std::uint16_t* cells = nullptr;
        if (rank < static_cast<std::size_t>(search.ranks())) {
            const std::vector<std::int32_t>& owners = search.first(static_cast<int>(rank));
            candidates = search.second(static_cast<int>(rank)).data() + k;
            cells = search.cells(static_cast<int>(rank)).data() + k;
            while (k + count < owners.size() && owners[k + count] == static_cast<std::int32_t>(i)) {
                ++count;
            }
        }
        if (particles[i].inverse_mass == 0.0) continue;
        if (replaying) {
            if (count == 0) continue;
            replay(particles, i, pass.thickness, hash, search, candidates, cells, count,
                   neighbours_);
        } else {
            hash.query_above(particles, particles[i].position, pass.thickness, static_cast<int>(i),
                             neighbours_);
        }
        const std::vector<int>& adjacent = scene.adjacency[i];
        // Candidates leave mesh neighbours out already (and are dropped when links change).
        const bool from_candidates = replaying;
        for (int j : neighbours_) {
            if (j <= static_cast<int>(i)) continue;
            if (!from_candidates && std::binary_search(adjacent.begin(), adjacent.end(), j)) {
                continue;
            }
            resolve_contact(particles, pass, static_cast<int>(i), j);
            if (replaying && (search.beyond(particles.data(), static_cast<int>(i), pass.margin2) ||
                              search.beyond(particles.data(), j, pass.margin2))) {
                replaying = false;
                search.invalidate();  // search again before the next pass
            }
        }
    }
}

}  // namespace Brova
