#include "contact/motion_regions.h"

#include <algorithm>
#include <cmath>

namespace Brova {

namespace {
// Region coordinates are held within this range; farther particles share the border regions
// (a shared region still bounds them, and merged regions are still far from the rest).
constexpr double kMaxCoord = 1 << 20;

std::uint32_t mix(const std::array<std::int32_t, 3>& key) {
    std::uint64_t h =
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(key[0])) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(key[1])) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(key[2])) * 0x165667B19E3779F9ull;
    return static_cast<std::uint32_t>(h ^ (h >> 29));
}
}  // namespace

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
            const double c = std::floor(positions[i][k] / size);
            key[k] = static_cast<std::int32_t>(
                std::clamp(std::isfinite(c) ? c : kMaxCoord, -kMaxCoord, kMaxCoord));
        }
        region_of_[i] = find_or_add(key);
    }
}

void MotionRegions::assign_one(std::size_t n) {
    size_ = 0.0;
    region_of_.assign(n, 0);
    coords_.assign(1, {0, 0, 0});
    table_.assign(64, -1);
    mask_ = 63;
    table_[mix(coords_[0]) & mask_] = 0;
    for (Set& s : sets_) {
        s.centre.assign(1, Vector3d::Zero());
        s.spread.assign(1, 0.0);
    }
}

void MotionRegions::spread(Set& s) const {
    const std::size_t regions = coords_.size();
    for (std::size_t r = 0; r < regions; ++r) s.centre[r] = 0.5 * (lo_[r] + hi_[r]);
    for (std::size_t r = 0; r < regions; ++r) {
        double spread2 = 0.0;
        const auto& c = coords_[r];
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dz = -1; dz <= 1; ++dz) {
                    const std::int32_t other = find({c[0] + dx, c[1] + dy, c[2] + dz});
                    if (other >= 0) {
                        spread2 = std::max(spread2, (s.centre[other] - s.centre[r]).squaredNorm());
                    }
                }
            }
        }
        s.spread[r] = std::sqrt(spread2);
    }
}

}  // namespace Brova
