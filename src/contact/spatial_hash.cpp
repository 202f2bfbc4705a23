#include "contact/spatial_hash.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Brova {

namespace {
// A query box with more cells than this would run for minutes (a radius far larger than the
// cell size); such a query is refused rather than left to hang the caller.
constexpr std::int64_t kMaxQueryCells = std::int64_t{1} << 26;

void check_cell_size(double cell_size) {
    if (!(cell_size > 0.0) || !std::isfinite(cell_size)) {
        throw std::invalid_argument("cell_size must be a positive finite number, got " +
                                    std::to_string(cell_size));
    }
}
}  // namespace

SpatialHash::SpatialHash(int table_size, double cell_size)
    : table_size_(0),
      cell_size_(cell_size),
      inverse_cell_(1.0 / cell_size),
      remainder_multiplier_(0) {
    set_table_size(table_size);
}

void SpatialHash::set_table_size(int table_size) {
    if (table_size <= 0) {
        throw std::invalid_argument("table_size must be positive, got " +
                                    std::to_string(table_size));
    }
    if (table_size == table_size_) return;
    table_size_ = table_size;
    remainder_multiplier_ = UINT64_MAX / static_cast<std::uint32_t>(table_size) + 1;
    // What was built belongs to the old size: nothing is built now.
    cell_start_.clear();
}

std::int32_t SpatialHash::cell_coord(double x, double cell_size) {
    return saturate(std::floor(x / cell_size));
}

std::int32_t SpatialHash::cell_coord(double x, double cell_size, double inverse_cell) {
    // x * inverse_cell is within a few units in the last place of x / cell_size; unless an
    // integer lies that close, both have the same floor, and the division is saved.
    const double m = x * inverse_cell;
    // In range (NaN is not), the floor is a truncation and a step down for negatives, without
    // the floor emulation the baseline instruction set needs.
    if (m > -2147483648.0 && m < 2147483647.0) {
        std::int32_t i = static_cast<std::int32_t>(m);
        double f = i;
        if (m < f) {
            --i;
            f -= 1.0;
        }
        const double slack = 4.0 * std::numeric_limits<double>::epsilon() * std::abs(m);
        if (m - f > slack && (f + 1.0) - m > slack) return i;
    }
    return cell_coord(x, cell_size);
}

std::int32_t SpatialHash::saturate(double c) {
    // Out-of-range coordinates saturate instead of invoking an undefined conversion.
    if (!(c >= -2147483648.0)) return INT32_MIN;
    if (c > 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(c);
}

std::uint32_t SpatialHash::bucket(std::int32_t ix, std::int32_t iy, std::int32_t iz,
                                  int table_size) {
    return cell_hash(ix, iy, iz) % static_cast<std::uint32_t>(table_size);
}

void SpatialHash::build(const std::vector<Particle>& particles) {
    check_cell_size(cell_size_);
    const std::size_t n = particles.size();
    cell_start_.assign(static_cast<std::size_t>(table_size_) + 1, 0);
    particle_cell_.resize(n);
    cell_entries_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vector3d& p = particles[i].position;
        const std::uint32_t b = bucket(cell_coord(p.x(), cell_size_, inverse_cell_),
                                       cell_coord(p.y(), cell_size_, inverse_cell_),
                                       cell_coord(p.z(), cell_size_, inverse_cell_), table_size_);
        particle_cell_[i] = static_cast<std::int32_t>(b);
        ++cell_start_[b];
    }
    std::int32_t running = 0;
    for (int b = 0; b < table_size_; ++b) {
        const std::int32_t count = cell_start_[b];
        cell_start_[b] = running;
        running += count;
    }
    cell_start_[table_size_] = static_cast<std::int32_t>(n);
    cursor_ = cell_start_;
    for (std::size_t i = 0; i < n; ++i) {
        cell_entries_[cursor_[particle_cell_[i]]++] = static_cast<std::int32_t>(i);
    }
}

void SpatialHash::query(const std::vector<Particle>& particles, const Vector3d& pos, double radius,
                        std::vector<int>& out_neighbors) const {
    collect(particles, pos, radius, -1, nullptr, out_neighbors);
}

void SpatialHash::query_above(const std::vector<Particle>& particles, const Vector3d& pos,
                              double radius, int lowest_excluded,
                              std::vector<int>& out_neighbors) const {
    collect(particles, pos, radius, lowest_excluded, nullptr, out_neighbors);
}

void SpatialHash::query_above_except(const std::vector<Particle>& particles, const Vector3d& pos,
                                     double radius, int lowest_excluded,
                                     const std::vector<int>& skip,
                                     std::vector<int>& out_neighbors) const {
    collect(particles, pos, radius, lowest_excluded, &skip, out_neighbors);
}

bool SpatialHash::query_box(const Vector3d& pos, double radius, std::int32_t lo[3],
                            std::int32_t hi[3]) const {
    // Nothing built yet, or built for another particle list: no neighbours can be named.
    if (cell_start_.size() != static_cast<std::size_t>(table_size_) + 1) return false;
    if (!(radius > 0.0)) return false;
    check_cell_size(cell_size_);
    for (int a = 0; a < 3; ++a) {
        lo[a] = cell_coord(pos[a] - radius, cell_size_, inverse_cell_);
        hi[a] = cell_coord(pos[a] + radius, cell_size_, inverse_cell_);
    }
    std::int64_t cells = 1;
    for (int a = 0; a < 3; ++a) {
        cells *= std::int64_t{hi[a]} - lo[a] + 1;
        if (cells > kMaxQueryCells) {
            throw std::invalid_argument("query radius " + std::to_string(radius) +
                                        " spans too many cells of size " +
                                        std::to_string(cell_size_));
        }
    }
    return true;
}

void SpatialHash::collect(const std::vector<Particle>& particles, const Vector3d& pos,
                          double radius, int lowest_excluded, const std::vector<int>* skip,
                          std::vector<int>& out_neighbors) const {
    out_neighbors.clear();
    std::int32_t lo[3], hi[3];
    if (!query_box(pos, radius, lo, hi)) return;
    const double r2 = radius * radius;
    const std::int32_t* entries = cell_entries_.data();
    const std::int32_t* starts = cell_start_.data();
    const std::size_t count = particles.size();
    walk_box(lo, hi, [&](std::uint32_t b) {
        // Entries ascend within a bucket, so everything up to lowest_excluded is skipped by
        // one search instead of a distance test each.
        const std::int32_t* first = entries + starts[b];
        const std::int32_t* last = entries + starts[b + 1];
        if (lowest_excluded >= 0) first = std::upper_bound(first, last, lowest_excluded);
        for (const std::int32_t* e = first; e != last; ++e) {
            const std::int32_t j = *e;
            if (static_cast<std::size_t>(j) >= count) continue;
            if (skip != nullptr && std::binary_search(skip->begin(), skip->end(), j)) continue;
            if ((particles[j].position - pos).squaredNorm() < r2) out_neighbors.push_back(j);
        }
    });
}

void SpatialHash::replay_above(const std::vector<Particle>& particles, const Vector3d& pos,
                               double radius, const std::int32_t* candidates,
                               std::size_t candidate_count, std::vector<int>& out_neighbors) const {
    out_neighbors.clear();
    if (candidate_count == 0 || !(radius > 0.0)) return;
    const double r2 = radius * radius;
    const std::size_t count = particles.size();
    // Most candidates are out of reach: the box is walked only for those in reach (held on
    // the stack up to a bound; past it, for all of them), and not at all without any.
    constexpr std::size_t kMaxClose = 64;
    std::int32_t close[kMaxClose];
    std::size_t close_count = 0;
    bool overflow = false;
    for (std::size_t k = 0; k < candidate_count; ++k) {
        const std::int32_t j = candidates[k];
        if (static_cast<std::size_t>(j) >= count) continue;
        if (!((particles[j].position - pos).squaredNorm() < r2)) continue;
        if (close_count == kMaxClose) {
            overflow = true;
            break;
        }
        close[close_count++] = j;
    }
    if (close_count == 0) return;
    if (!overflow) {
        candidates = close;
        candidate_count = close_count;
    }
    std::int32_t lo[3], hi[3];
    if (!query_box(pos, radius, lo, hi)) return;
    const std::int32_t* bucket_of = particle_cell_.data();
    const std::size_t built = particle_cell_.size();
    // The query visits the box's cells in this order and, within a cell's bucket, ascending
    // indices; the candidates are ascending, so filtering them by bucket keeps both orders.
    walk_box(lo, hi, [&](std::uint32_t b) {
        for (std::size_t k = 0; k < candidate_count; ++k) {
            const std::int32_t j = candidates[k];
            if (static_cast<std::size_t>(j) >= built ||
                bucket_of[j] != static_cast<std::int32_t>(b)) {
                continue;
            }
            if (static_cast<std::size_t>(j) >= count) continue;
            if ((particles[j].position - pos).squaredNorm() < r2) out_neighbors.push_back(j);
        }
    });
}

}  // namespace Brova
