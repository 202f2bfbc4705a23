#pragma once

#include <cstdint>
#include <vector>

#include "math/particle.h"

namespace Brova {

// Uniform grid of cubic cells hashed into a fixed number of buckets (Teschner et al. 2003),
// with particle indices counting-sorted by bucket.
class SpatialHash {
public:
    // Primes of Teschner et al., "Optimized Spatial Hashing for Collision Detection" (2003).
    static constexpr std::uint32_t kPrimeX = 73856093u;
    static constexpr std::uint32_t kPrimeY = 19349663u;
    static constexpr std::uint32_t kPrimeZ = 83492791u;

    SpatialHash(int table_size, double cell_size);

    void build(const std::vector<Particle>& particles);
    // Replaces out_neighbors with the particles strictly closer than radius to pos.
    void query(const std::vector<Particle>& particles, const Vector3d& pos, double radius,
               std::vector<int>& out_neighbors) const;
    // The same search restricted to indices above lowest_excluded, in the same order; the
    // self-contact pass only ever uses those.
    void query_above(const std::vector<Particle>& particles, const Vector3d& pos, double radius,
                     int lowest_excluded, std::vector<int>& out_neighbors) const;

    // query_above without the particles listed in `skip` (ascending), which are passed over
    // before their distance is measured (a particle's mesh neighbours, in the self-contact
    // search).
    void query_above_except(const std::vector<Particle>& particles, const Vector3d& pos,
                            double radius, int lowest_excluded, const std::vector<int>& skip,
                            std::vector<int>& out_neighbors) const;
    // Gives exactly what query_above(particles, pos, radius, lowest_excluded, out_neighbors)
    // would, in the same order (a particle whose bucket two cells of the box share comes twice),
    // looking only at `candidates`: indices above lowest_excluded, ascending and unique, that
    // include every particle the query could return. Candidates found in parallel beforehand
    // thus replace the search of a serial pass without changing what that pass does.
    void replay_above(const std::vector<Particle>& particles, const Vector3d& pos, double radius,
                      const std::int32_t* candidates, std::size_t candidate_count,
                      std::vector<int>& out_neighbors) const;

    // The box of cells a query of pos +- radius visits, per axis; false when nothing is built.
    bool query_box(const Vector3d& pos, double radius, std::int32_t lo[3],
                   std::int32_t hi[3]) const;
    // The bucket of a cell, as a query visiting it computes it.
    std::uint32_t cell_bucket(std::int32_t ix, std::int32_t iy, std::int32_t iz) const {
        return reduce(cell_hash(ix, iy, iz));
    }
    // The hash of a cell before it is reduced to a bucket (unsigned arithmetic: two's
    // complement wrap-around without overflow).
    static std::uint32_t cell_hash(std::int32_t ix, std::int32_t iy, std::int32_t iz) {
        return (static_cast<std::uint32_t>(ix) * kPrimeX) ^
               (static_cast<std::uint32_t>(iy) * kPrimeY) ^
               (static_cast<std::uint32_t>(iz) * kPrimeZ);
    }
    // The bucket particle j was placed in at the last build; -1 if it was not there.
    std::int32_t built_bucket(std::size_t j) const {
        return j < particle_cell_.size() ? particle_cell_[j] : -1;
    }

    int get_table_size() const { return table_size_; }
    // Takes effect at the next build; throws std::invalid_argument for a size below 1.
    void set_table_size(int table_size);
    double get_cell_size() const { return cell_size_; }
    void set_cell_size(double cell_size) {
        cell_size_ = cell_size;
        inverse_cell_ = 1.0 / cell_size;
    }

    static std::int32_t cell_coord(double x, double cell_size);
    // The same floor(x / cell_size), mostly without a division.
    static std::int32_t cell_coord(double x, double cell_size, double inverse_cell);
    static std::uint32_t bucket(std::int32_t ix, std::int32_t iy, std::int32_t iz, int table_size);

private:
    // A cell coordinate, saturated to the 32-bit range (NaN to the lowest).
    static std::int32_t saturate(double c);
    // h mod table_size through a precomputed reciprocal, without a hardware division per
    // visited cell (Lemire, Kaser, Kurz, "Faster remainder by direct computation", 2019).
    std::uint32_t reduce(std::uint32_t h) const {
        __extension__ typedef unsigned __int128 Uint128;
        const std::uint64_t low_bits = remainder_multiplier_ * h;
        return static_cast<std::uint32_t>(
            (static_cast<Uint128>(low_bits) * static_cast<std::uint32_t>(table_size_)) >> 64);
    }
    void collect(const std::vector<Particle>& particles, const Vector3d& pos, double radius,
                 int lowest_excluded, const std::vector<int>* skip,
                 std::vector<int>& out_neighbors) const;
    // Calls visit(bucket) for every cell of the box lo..hi, x outermost, z innermost: the
    // order every query visits cells in. The hash is a XOR of per-axis products, so each loop
    // level adds its own factor once.
    template <class Visit>
    void walk_box(const std::int32_t lo[3], const std::int32_t hi[3], Visit&& visit) const {
        for (std::int64_t ix = lo[0]; ix <= hi[0]; ++ix) {
            const std::uint32_t hx = static_cast<std::uint32_t>(ix) * kPrimeX;
            for (std::int64_t iy = lo[1]; iy <= hi[1]; ++iy) {
                const std::uint32_t hxy = hx ^ (static_cast<std::uint32_t>(iy) * kPrimeY);
                for (std::int64_t iz = lo[2]; iz <= hi[2]; ++iz) {
                    visit(reduce(hxy ^ (static_cast<std::uint32_t>(iz) * kPrimeZ)));
                }
            }
        }
    }

    int table_size_;
    double cell_size_;
    double inverse_cell_;  // 1 / cell_size_, the same value a query would compute
    std::uint64_t remainder_multiplier_;
    std::vector<std::int32_t> cell_start_;
    std::vector<std::int32_t> cell_entries_;
    std::vector<std::int32_t> particle_cell_;
    std::vector<std::int32_t> cursor_;
};

}  // namespace Brova
