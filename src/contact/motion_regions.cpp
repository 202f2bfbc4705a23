/*
 * Sorts particles into cubic regions by position and measures how far the motion of neighbouring
 * regions differs. Assignment gives each occupied cube a number through a hash table, then lists
 * each region's particles and occupied neighbours in compressed rows. Those rows stay fixed while
 * shares of regions are measured: centres come first, then spreads, which read the neighbours'
 * centres. A new assignment renumbers the regions and zeroes the measures.
 */
#include "contact/motion_regions.h"

#include <algorithm>
#include <cmath>

namespace Brova {

namespace {
// Region coordinates are held within this range; farther particles share the border regions
// (a shared region still bounds them, and merged regions are still far from the rest).
constexpr double kMaxCoord = 1 << 20;

// Coordinates pass through uint32 so that a negative one is not sign-extended over the upper half.
// The shift folds high bits into the low ones, which are all the mask keeps.
std::uint32_t mix(const std::array<std::int32_t, 3>& key) {
    std::uint64_t h =
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(key[0])) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(key[1])) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(key[2])) * 0x165667B19E3779F9ull;
    return static_cast<std::uint32_t>(h ^ (h >> 29));
}
}  // namespace

// Linear probing, ended by the key or an empty slot. Entries are not removed singly, so an empty
// slot proves the key absent.
std::int32_t MotionRegions::find(const std::array<std::int32_t, 3>& key) const {
    for (std::uint32_t slot = mix(key) & mask_;; slot = (slot + 1) & mask_) {
        const std::int32_t r = table_[slot];
        if (r < 0) return -1;
        if (coords_[r] == key) return r;
    }
}

std::int32_t MotionRegions::find_or_add(const std::array<std::int32_t, 3>& key) {
    for (std::uint32_t slot = mix(key) & mask_;; slot = (slot + 1) & mask_) {
        const std::int32_t r = table_[slot];
        if (r >= 0 && coords_[r] == key) return r;
        if (r < 0) {
            // The new region's number is its index in coords_, so it must be taken before the
            // push.
            table_[slot] = static_cast<std::int32_t>(coords_.size());
            coords_.push_back(key);
            return table_[slot];
        }
    }
}

void MotionRegions::assign(const Vector3d* positions, std::size_t n, double size) {
    size_ = size;
    region_of_.resize(n);
    coords_.clear();
    std::size_t slots = 64;
    while (slots < 2 * n) slots *= 2;  // at most n regions: the table stays half empty
    table_.assign(slots, -1);
    mask_ = static_cast<std::uint32_t>(slots - 1);
    for (std::size_t i = 0; i < n; ++i) {
        std::array<std::int32_t, 3> key{};
        for (int k = 0; k < 3; ++k) {
            // Floor, not truncation: with size 0.5, -0.2 gives -1 while 0.2 gives 0. A non-finite
            // quotient becomes kMaxCoord, as casting it to an integer would be undefined.
            const double c = std::floor(positions[i][k] / size);
            key[k] = static_cast<std::int32_t>(
                std::clamp(std::isfinite(c) ? c : kMaxCoord, -kMaxCoord, kMaxCoord));
        }
        region_of_[i] = find_or_add(key);
    }
    index_regions(n);
}

void MotionRegions::assign_one(std::size_t n) {
    size_ = 0.0;
    region_of_.assign(n, 0);
    coords_.assign(1, {0, 0, 0});
    table_.assign(64, -1);
    mask_ = 63;
    table_[mix(coords_[0]) & mask_] = 0;
    index_regions(n);
}

void MotionRegions::index_regions(std::size_t n) {
    const std::size_t regions = coords_.size();
    member_start_.assign(regions + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
        ++member_start_[static_cast<std::size_t>(region_of_[i]) + 1];
    for (std::size_t r = 0; r < regions; ++r) member_start_[r + 1] += member_start_[r];
    members_.resize(n);
    // Counts sit one place up, so summing yields offsets: regions {0, 1, 0} give starts {0, 2, 3}
    // and members {0, 2, 1}.
    cursor_.assign(member_start_.begin(), member_start_.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        members_[cursor_[region_of_[i]]++] = static_cast<std::int32_t>(i);
    }
    near_start_.assign(regions + 1, 0);
    near_.clear();
    for (std::size_t r = 0; r < regions; ++r) {
        const auto c = coords_[r];
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dz = -1; dz <= 1; ++dz) {
                    if (dx == 0 && dy == 0 && dz == 0) continue;
                    const std::int32_t other = find({c[0] + dx, c[1] + dy, c[2] + dz});
                    if (other >= 0) near_.push_back(other);
                }
            }
        }
        near_start_[r + 1] = static_cast<std::int32_t>(near_.size());
    }
    for (Set& s : sets_) {
        s.centre.assign(regions, Vector3d::Zero());
        s.spread.assign(regions, 0.0);
    }
}

void MotionRegions::spreads(int set, std::size_t first, std::size_t last) {
    Set& s = sets_[set];
    for (std::size_t r = first; r < last; ++r) {
        double spread2 = 0.0;
        for (std::int32_t k = near_start_[r]; k < near_start_[r + 1]; ++k) {
            // Compares squares and takes one root at the end; a region without occupied neighbours
            // gets 0.
            spread2 = std::max(spread2, (s.centre[near_[k]] - s.centre[r]).squaredNorm());
        }
        s.spread[r] = std::sqrt(spread2);
    }
}

}  // namespace Brova
