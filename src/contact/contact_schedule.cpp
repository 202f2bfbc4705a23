#include "contact/contact_schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Brova {

void ContactSchedule::plan(std::size_t n, const Vector3d* positions,
                           const std::vector<std::vector<std::int32_t>>& first,
                           const std::vector<std::vector<std::int32_t>>& second, int ranks) {
    // Split across the axis along which consecutive particles step farthest (a grid's rows),
    // at its median: both threads then have particles all along the index order, and they
    // meet only along the split.
    Vector3d step = Vector3d::Zero();
    for (std::size_t i = 1; i < n; ++i) step += (positions[i] - positions[i - 1]).cwiseAbs();
    int axis = 0;
    step.maxCoeff(&axis);
    // A particle gone to NaN sorts first: the selection needs a strict order, whatever the
    // simulation did.
    auto coordinate = [&](std::size_t i) {
        const double x = positions[i][axis];
        return std::isnan(x) ? -std::numeric_limits<double>::infinity() : x;
    };
    coordinates_.resize(n);
    for (std::size_t i = 0; i < n; ++i) coordinates_[i] = coordinate(i);
    const std::size_t middle = n / 2;
    std::nth_element(coordinates_.begin(), coordinates_.begin() + middle, coordinates_.end());
    const double split = n > 0 ? coordinates_[middle] : 0.0;
    owner_.resize(n);
    // Ties at the median alternate, so a flat split line still halves the particles.
    std::uint8_t tie = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = coordinate(i);
        owner_[i] = x < split ? 0 : x > split ? 1 : (tie ^= 1);
    }
    for (int t = 0; t < kThreads; ++t) {
        blocks_[t].clear();
        blocks_[t].reserve(n);  // at most one per particle: a later plan never grows it
        last_[t].assign(n, 0);
    }
    for (int r = 0; r < ranks; ++r) {
        const std::vector<std::int32_t>& owners = first[r];
        const std::vector<std::int32_t>& others = second[r];
        for (std::size_t k = 0; k < owners.size();) {
            const std::int32_t i = owners[k];
            std::size_t count = 1;
            while (k + count < owners.size() && owners[k + count] == i) ++count;
            const int t = owner_[i];
            const std::vector<std::int32_t>& other = last_[1 - t];
            std::int32_t need = other[i];
            for (std::size_t c = k; c < k + count; ++c) need = std::max(need, other[others[c]]);
            const auto turn = static_cast<std::int32_t>(blocks_[t].size()) + 1;
            last_[t][i] = turn;
            for (std::size_t c = k; c < k + count; ++c) last_[t][others[c]] = turn;
            Block block;
            block.task = kTurn;
            block.group = r;
            block.begin = static_cast<std::int64_t>(k);
            block.end = static_cast<std::int64_t>(k + count);
            block.need = static_cast<std::uint32_t>(need);
            block.key = i;
            blocks_[t].push_back(block);
            if (need > 0) blocks_[1 - t][static_cast<std::size_t>(need) - 1].publish = true;
            k += count;
        }
    }
    steps_.reset(kThreads);
    steps_.reserve(n);
    steps_.open(Sync::kPeers);
    for (int t = 0; t < kThreads; ++t) {
        steps_.set_peers(t, std::uint64_t{1} << (1 - t));
        for (const Block& block : blocks_[t]) steps_.add(t, block);
    }
    steps_.close_stage();
    planned_ = true;
}

void ContactSchedule::save(int rank, const Particle* particles, std::size_t n) {
    const std::size_t begin = n * static_cast<std::size_t>(rank) / kThreads;
    const std::size_t end = n * static_cast<std::size_t>(rank + 1) / kThreads;
    for (std::size_t i = begin; i < end; ++i) {
        saved_[i] = {particles[i].position, particles[i].old_position};
    }
}

void ContactSchedule::restore(Particle* particles, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
        particles[i].position = saved_[i].position;
        particles[i].old_position = saved_[i].old_position;
    }
}

}  // namespace Brova
