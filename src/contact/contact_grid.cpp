#include "contact/contact_grid.h"

#include <algorithm>

#include "contact/spatial_hash.h"

namespace Brova {

namespace {
// Buckets per particle (at least): most cells then have a bucket of their own.
constexpr std::size_t kBucketsPerParticle = 2;
constexpr std::size_t kMinBuckets = 1024;
// Fibonacci mixing of the hash's cell code; its top bits pick the bucket.
constexpr std::uint64_t kFibonacci = 0x9E3779B97F4A7C15ull;
// A radius of at most one cell spans at most three cells per axis (one more for rounding).
constexpr std::int64_t kMaxBoxCells = 4;
}  // namespace

std::int32_t ContactGrid::coord(double x) const {
    // The hash's exact floor(x / cell): a product with an overflowing inverse (a denormal cell
    // size) would saturate both ends of a box and walk billions of cells.
    return SpatialHash::cell_coord(x, cell_size_, inverse_cell_);
}

std::uint32_t ContactGrid::bucket(std::int32_t ix, std::int32_t iy, std::int32_t iz) const {
    const std::uint64_t h = SpatialHash::cell_hash(ix, iy, iz);
    return static_cast<std::uint32_t>((h * kFibonacci) >> shift_);
}

void ContactGrid::build(const Particle* particles, std::size_t count, double cell_size) {
    cell_size_ = cell_size;
    inverse_cell_ = 1.0 / cell_size;
    std::size_t buckets = kMinBuckets;
    int bits = 10;
    while (buckets < kBucketsPerParticle * count) {
        buckets *= 2;
        ++bits;
    }
    shift_ = 64 - bits;
    start_.assign(buckets + 1, 0);
    bucket_of_.resize(count);
    index_.resize(count);
    packed_.resize(3 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const Vector3d& p = particles[i].position;
        const std::uint32_t b = bucket(coord(p.x()), coord(p.y()), coord(p.z()));
        bucket_of_[i] = b;
        ++start_[b + 1];
    }
    for (std::size_t b = 0; b < buckets; ++b) start_[b + 1] += start_[b];
    // Placed in ascending particle order, so every bucket lists its particles ascending.
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t e = start_[bucket_of_[i]]++;
        index_[e] = static_cast<std::int32_t>(i);
        const Vector3d& p = particles[i].position;
        packed_[3 * e] = p.x();
        packed_[3 * e + 1] = p.y();
        packed_[3 * e + 2] = p.z();
    }
    // The scatter advanced every start to the next bucket's: shift them back.
    for (std::size_t b = buckets; b > 0; --b) start_[b] = start_[b - 1];
    start_[0] = 0;
}

void ContactGrid::query_above_except(const Vector3d& pos, double radius, int lowest,
                                     const std::vector<int>& skip, std::vector<int>& out) const {
    out.clear();
    if (index_.empty() || !(radius > 0.0)) return;
    std::int32_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = coord(pos[a] - radius);
        hi[a] = coord(pos[a] + radius);
    }
    const double r2 = radius * radius;
    const double px = pos.x(), py = pos.y(), pz = pos.z();
    const auto near = [&](std::size_t e) {
        const double* q = packed_.data() + 3 * e;
        const double dx = q[0] - px, dy = q[1] - py, dz = q[2] - pz;
        return dx * dx + dy * dy + dz * dz < r2;
    };
    bool wide = false;
    for (int a = 0; a < 3; ++a) wide = wide || std::int64_t{hi[a]} - lo[a] > kMaxBoxCells;
    if (wide) {
        // Only coordinates that overflowed to infinity (a thickness near the largest double
        // pushing particles out by as much) give a wider box, saturated to billions of cells
        // per axis: one pass over every entry finds the same particles in bounded time.
        for (std::size_t e = 0; e < index_.size(); ++e) {
            if (index_[e] > lowest && near(e)) out.push_back(index_[e]);
        }
    }
    for (std::int64_t ix = lo[0]; !wide && ix <= hi[0]; ++ix) {
        for (std::int64_t iy = lo[1]; iy <= hi[1]; ++iy) {
            for (std::int64_t iz = lo[2]; iz <= hi[2]; ++iz) {
                const std::uint32_t b =
                    bucket(static_cast<std::int32_t>(ix), static_cast<std::int32_t>(iy),
                           static_cast<std::int32_t>(iz));
                const std::int32_t* first = index_.data() + start_[b];
                const std::int32_t* last = index_.data() + start_[b + 1];
                first = std::upper_bound(first, last, lowest);
                for (const std::int32_t* e = first; e != last; ++e) {
                    if (near(static_cast<std::size_t>(e - index_.data()))) out.push_back(*e);
                }
            }
        }
    }
    // Two cells of the box that share a bucket list its particles twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // Mesh neighbours go in one merge with the ascending skip list.
    auto kept = out.begin();
    auto s = skip.begin();
    for (auto it = out.begin(); it != out.end(); ++it) {
        while (s != skip.end() && *s < *it) ++s;
        if (s != skip.end() && *s == *it) continue;
        *kept++ = *it;
    }
    out.erase(kept, out.end());
}

}  // namespace Brova
