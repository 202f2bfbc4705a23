#include "contact/candidate_search.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parallel/borrowed.h"

namespace Brova {

namespace {
// Candidates are searched this fraction of the thickness beyond it, so the passes can use them
// until a particle has moved this far since the search...
constexpr double kContactMargin = 0.25;
// ...less a little, so a distance that rounds differently can never decide the margin.
constexpr double kContactMarginSafety = 0.9;
// Candidate pairs per particle and search results reserved up front.
constexpr std::size_t kReservedCandidates = 4;
constexpr std::size_t kReservedSearch = 64;

// Bit k set where buckets[k] == bucket, for count (a multiple of 4, at most 64) buckets.
std::uint64_t bucket_matches(const std::uint32_t* buckets, int count, std::uint32_t bucket) {
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi32(static_cast<int>(bucket));
    for (int k = 0; k < count; k += 4) {
        const __m128i four = _mm_load_si128(reinterpret_cast<const __m128i*>(buckets + k));
        const int bits = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, wanted)));
        mask |= static_cast<std::uint64_t>(bits) << k;
    }
#else
    for (int k = 0; k < count; ++k) {
        if (buckets[k] == bucket) mask |= std::uint64_t{1} << k;
    }
#endif
    return mask;
}
}  // namespace

double CandidateSearch::margin(double thickness) {
    return kContactMargin * thickness * kContactMarginSafety;
}

void CandidateSearch::prepare(std::size_t n, int ranks, double thickness) {
    // Sized once (and again only if the scene or the thread count grows): no allocation inside
    // a frame's loop after the first frame.
    const auto count = static_cast<std::size_t>(ranks);
    bool grown = false;
    if (first_.size() < count) {
        first_.resize(count);
        second_.resize(count);
        cells_.resize(count);
        scratch_.resize(count);
        stale_.resize(count);
        grown = true;
    }
    if (positions_.size() != n || thickness_ != thickness) {
        positions_.resize(n);
        reach_boxes_.resize(n);
        ranks_ = 0;
        grown = true;
    }
    // Room for a few candidates per particle on any thread, so lists rarely grow later.
    for (std::size_t r = 0; grown && r < count; ++r) {
        first_[r].reserve(n * kReservedCandidates);
        second_[r].reserve(n * kReservedCandidates);
        cells_[r].reserve(n * kReservedCandidates);
        scratch_[r].reserve(kReservedSearch);
    }
}

bool CandidateSearch::update(const ContactScene& scene, double thickness, bool exclude_rest,
                             bool map_cells, const SpatialHash& hash, ThreadTeam& team,
                             Executor& executor) {
    const double m = margin(thickness);
    const std::vector<Particle>& particles = scene.particles;
    const auto [begin, end] = team.share(static_cast<long long>(particles.size()));
    // Read by every thread before the meeting, written by the leader only after it.
    bool stale = ranks_ == 0 || ranks_ != team.size();
    for (long long i = begin; i < end && !stale; ++i) {
        stale = (particles[i].position - positions_[i]).squaredNorm() > m * m;
    }
    const bool unmapped = map_cells && !cells_mapped_;
    executor.on_each(team, [&] { stale_[team.rank()] = stale; });
    bool any_stale = false;
    for (int r = 0; r < team.size(); ++r) any_stale = any_stale || stale_[r] != 0;
    if (!any_stale) {
        // Same lists, new hash: each thread maps the pairs it found (the same split).
        if (unmapped) map_rank(thickness, hash, team.rank());
        if (unmapped && team.leader()) cells_mapped_ = true;
        return false;
    }
    search(scene, thickness, exclude_rest, map_cells, hash, team, executor);
    return true;
}

void CandidateSearch::search(const ContactScene& scene, double thickness, bool exclude_rest,
                             bool map_cells, const SpatialHash& hash, ThreadTeam& team,
                             Executor& executor) {
    const std::vector<Particle>& particles = scene.particles;
    const double radius = thickness * (1.0 + 2.0 * kContactMargin);
    executor.on_leader(team, [&] { grid_.build(particles.data(), particles.size(), radius); });
    const auto [begin, end] = team.share(static_cast<long long>(particles.size()));
    Borrowed<std::int32_t> first_loan(first_[team.rank()]);
    Borrowed<std::int32_t> second_loan(second_[team.rank()]);
    Borrowed<int> found_loan(scratch_[team.rank()]);
    Borrowed<std::uint16_t> cells_loan(cells_[team.rank()]);
    std::vector<std::int32_t>& first = *first_loan;
    std::vector<std::int32_t>& second = *second_loan;
    std::vector<int>& found = *found_loan;
    std::vector<std::uint16_t>& cells = *cells_loan;
    first.clear();
    second.clear();
    cells.clear();
    for (long long i = begin; i < end; ++i) {
        const Particle& p = particles[i];
        positions_[i] = p.position;
        const int index = static_cast<int>(i);
        grid_.query_above_except(p.position, radius, index, scene.adjacency[i], found);
        if (exclude_rest) {
            // Particles that were closer than the thickness when built are neighbours in the
            // fabric, not layers: on a mesh finer than the thickness they would push apart.
            const Vector3d& rest = scene.rest_positions[i];
            found.erase(std::remove_if(found.begin(), found.end(),
                                       [&](int j) {
                                           return (scene.rest_positions[j] - rest).squaredNorm() <
                                                  thickness * thickness;
                                       }),
                        found.end());
        }
        for (const int j : found) {
            first.push_back(index);
            second.push_back(j);
        }
        if (map_cells) map_cells_of(i, thickness, hash, found.data(), found.size(), cells);
    }
    if (team.leader()) {
        ranks_ = team.size();
        thickness_ = thickness;
        cells_mapped_ = map_cells;
    }
}

void CandidateSearch::map_rank(double thickness, const SpatialHash& hash, int rank) {
    const std::vector<std::int32_t>& first = first_[rank];
    const std::vector<std::int32_t>& second = second_[rank];
    Borrowed<std::uint16_t> loan(cells_[rank]);
    std::vector<std::uint16_t>& cells = *loan;
    cells.clear();
    for (std::size_t k = 0; k < first.size();) {
        std::size_t count = 1;
        while (k + count < first.size() && first[k + count] == first[k]) ++count;
        map_cells_of(static_cast<std::size_t>(first[k]), thickness, hash, second.data() + k, count,
                     cells);
        k += count;
    }
}

void CandidateSearch::map_cells_of(std::size_t i, double thickness, const SpatialHash& hash,
                                   const std::int32_t* found, std::size_t count,
                                   std::vector<std::uint16_t>& cells) {
    if (count == 0) return;
    // A query of the exact-order pass visits the box of its particle +- thickness; while the
    // candidates hold, the particle stays within the margin of here, so every such box lies
    // in this one (which the pass checks again rather than trusts).
    ReachBox& reach = reach_boxes_[i];
    std::int32_t hi[3];
    bool usable = hash.query_box(positions_[i], thickness * (1.0 + kContactMargin), reach.lo, hi);
    for (int a = 0; a < 3 && usable; ++a) {
        reach.size[a] = hi[a] - reach.lo[a] + 1;
        usable = reach.size[a] <= kMaxReachCells;
    }
    if (!usable) {
        reach.size[0] = reach.size[1] = reach.size[2] = 0;
        cells.insert(cells.end(), count, kSeveralCells);
        return;
    }
    // The reach box's buckets in walk order, padded with a value no bucket takes.
    alignas(16) std::uint32_t buckets[kMaxReachCells * kMaxReachCells * kMaxReachCells];
    int cell_count = 0;
    for (std::int32_t x = 0; x < reach.size[0]; ++x) {
        for (std::int32_t y = 0; y < reach.size[1]; ++y) {
            for (std::int32_t z = 0; z < reach.size[2]; ++z) {
                buckets[cell_count++] =
                    hash.cell_bucket(reach.lo[0] + x, reach.lo[1] + y, reach.lo[2] + z);
            }
        }
    }
    while (cell_count % 4 != 0) buckets[cell_count++] = UINT32_MAX;
    for (std::size_t c = 0; c < count; ++c) {
        const std::int32_t bucket = hash.built_bucket(static_cast<std::size_t>(found[c]));
        if (bucket < 0) {
            cells.push_back(kSeveralCells);  // unknown to the hash: leave it to the walk
            continue;
        }
        const std::uint64_t matches =
            bucket_matches(buckets, cell_count, static_cast<std::uint32_t>(bucket));
        if (matches == 0) {
            cells.push_back(0);
        } else {
            const auto first = static_cast<std::uint16_t>(__builtin_ctzll(matches));
            cells.push_back((matches & (matches - 1)) != 0 ? kSeveralCells : first | kOneCell);
        }
    }
}

}  // namespace Brova
