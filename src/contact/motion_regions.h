#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// How far particles move relative to each other in a substep, measured locally: space is cut
// into cubic regions, each particle measured from the centre of its region's displacements
// (the middle of their box) plus the region's spread (how far that centre is from its
// neighbouring regions'). Two particles in neighbouring regions (coordinates one apart at most
// on every axis) then move apart or together by at most the sum of their measures, so cloth
// falling as one measures nothing while a crushed fold measures its own motion; particles in
// regions farther apart are farther apart than the region size.
class MotionRegions {
public:
    // The leader: assigns each particle to the region of its position (every set's centres
    // and spreads then zero until measured).
    void assign(const Vector3d* positions, std::size_t n, double size);
    // The leader: every particle in one region measured from no motion at all (true for any
    // two particles, near or far).
    void assign_one(std::size_t n);
    // Sets of vectors measured alike: the displacements, and the drifts since the candidates
    // were found (to the substep's start, to now).
    static constexpr int kSets = 3;
    std::size_t regions() const { return coords_.size(); }
    // Every thread, for its share [first, last) of the regions: the centres of set `set`,
    // vector(i) per particle, from the region's own particles; then, once every thread's
    // centres are in (the team met), spreads() of the same share. Minima and maxima: the same
    // on any team.
    template <class Vector>
    void centres(int set, std::size_t first, std::size_t last, Vector&& vector) {
        Set& s = sets_[set];
        for (std::size_t r = first; r < last; ++r) {
            Vector3d lo = Vector3d::Constant(1e300), hi = Vector3d::Constant(-1e300);
            for (std::int32_t k = member_start_[r]; k < member_start_[r + 1]; ++k) {
                const Vector3d v = vector(static_cast<std::size_t>(members_[k]));
                lo = lo.cwiseMin(v);
                hi = hi.cwiseMax(v);
            }
            s.centre[r] = 0.5 * (lo + hi);
        }
    }
    void spreads(int set, std::size_t first, std::size_t last);
    double size() const { return size_; }

    // The measure of particle i whose vector of set `set` is v.
    double bound(int set, std::int32_t i, const Vector3d& v) const {
        const std::int32_t r = region_of_[i];
        return (v - sets_[set].centre[r]).norm() + sets_[set].spread[r];
    }
    // Whether particles i and j are in neighbouring regions (their measures bound them).
    bool neighbours(std::int32_t i, std::int32_t j) const {
        const auto &a = coords_[region_of_[i]], &b = coords_[region_of_[j]];
        for (int k = 0; k < 3; ++k) {
            if (a[k] - b[k] > 1 || b[k] - a[k] > 1) return false;
        }
        return true;
    }

private:
    struct Set {
        std::vector<Vector3d> centre;  // per region
        std::vector<double> spread;    // per region
    };
    // The particles and neighbours of each region, every set zeroed.
    void index_regions(std::size_t n);
    std::int32_t find(const std::array<std::int32_t, 3>& key) const;
    std::int32_t find_or_add(const std::array<std::int32_t, 3>& key);

    double size_ = 0.0;
    std::vector<std::int32_t> region_of_;              // per particle
    std::vector<std::array<std::int32_t, 3>> coords_;  // per region
    // Per region: its particles (ascending) and its neighbouring regions, as offsets into
    // members_ and near_.
    std::vector<std::int32_t> member_start_, members_, near_start_, near_;
    std::vector<std::int32_t> cursor_;  // scratch of index_regions
    Set sets_[kSets];
    std::vector<std::int32_t> table_;  // open addressing, -1 empty
    std::uint32_t mask_ = 0;
};

}  // namespace Brova
