#pragma once

#include <cstdint>
#include <vector>

#include "math/particle.h"

namespace Brova {

// Particles sorted by the cell of a uniform grid whose cells are as wide as the search
// radius, with their positions packed in that order: a radius search reads a few contiguous
// runs of positions instead of one particle record per bucket entry. Cells are hashed into a
// table that grows with the particle count, so buckets stay short at any cloth size.
class ContactGrid {
public:
    // Sorts positions [0, count) into cells of the given size (positive and finite).
    void build(const Particle* particles, std::size_t count, double cell_size);

    // Replaces out with every particle above `lowest`, not listed in `skip` (ascending), whose
    // built position is strictly closer than radius (at most the cell size) to pos: ascending
    // and unique.
    void query_above_except(const Vector3d& pos, double radius, int lowest,
                            const std::vector<int>& skip, std::vector<int>& out) const;

private:
    std::uint32_t bucket(std::int32_t ix, std::int32_t iy, std::int32_t iz) const;
    std::int32_t coord(double x) const;

    double cell_size_ = 1.0;
    double inverse_cell_ = 1.0;
    int shift_ = 64;                   // bucket = top bits of the mixed cell hash
    std::vector<std::int32_t> start_;  // bucket b holds entries [start_[b], start_[b + 1])
    std::vector<std::int32_t> index_;  // particle of each entry, ascending within a bucket
    std::vector<double> packed_;       // x, y, z of each entry
    std::vector<std::uint32_t> bucket_of_;
};

}  // namespace Brova
