#include "contact/self_contact.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Brova {

namespace {
// Buckets of the hash in the exact mode (its buckets decide the order of contacts).
constexpr int kHashTableSize = 10007;
}  // namespace

void SelfContact::set_refresh(double fraction) {
    if (!std::isfinite(fraction) || fraction < 0.0) {
        throw std::invalid_argument(
            "self-contact refresh must be zero or a positive finite fraction, got " +
            std::to_string(fraction));
    }
    refresh_ = fraction;
}

void SelfContact::clear() {
    search_.invalidate();
    exact_.clear();
    coloured_.clear();
}

void SelfContact::begin_frame(const std::vector<Particle>& particles, double thickness,
                              int threads) {
    build_hash(particles, thickness);
    search_.prepare(particles.size(), threads, thickness);
    // The fast pass colours its candidates in pair order, so candidates kept from earlier
    // frames (found where the cloth was then) give another order, and other bytes, than those
    // found afresh: found anew each frame, a frame's result depends on its start alone, as a
    // state file or a team of another size starts it. The exact pass's order is the hash's.
    if (fast_) search_.invalidate();
    exact_.prepare(particles.size(), threads);
}

void SelfContact::build_hash(const std::vector<Particle>& particles, double thickness) {
    // The exact mode keeps its fixed table; fast mode grows it with the cloth, so a query's
    // buckets stay short at any size.
    hash_.set_table_size(fast_ ? std::max(kHashTableSize, static_cast<int>(2 * particles.size()))
                               : kHashTableSize);
    hash_.set_cell_size(thickness);
    hash_.build(particles);
    ++hash_builds_;
    search_.hash_rebuilt();
    if (refresh_ > 0.0) {
        hash_positions_.resize(particles.size());
        for (std::size_t i = 0; i < particles.size(); ++i) {
            hash_positions_[i] = particles[i].position;
        }
    }
}

bool SelfContact::moved_beyond(const std::vector<Particle>& particles, double distance) const {
    // Particles added since the build have no recorded position: treat that as a move.
    if (hash_positions_.size() != particles.size()) return true;
    const double limit2 = distance * distance;
    for (std::size_t i = 0; i < particles.size(); ++i) {
        if ((particles[i].position - hash_positions_[i]).squaredNorm() > limit2) return true;
    }
    return false;
}

void SelfContact::solve(const ContactScene& scene, const ContactPass& pass, bool exclude_rest,
                        ThreadTeam& team, Executor& executor) {
    // Fast cloth crosses more than the thickness within a frame; candidates found from the
    // frame's first positions would then miss the particles it runs into.
    if (refresh_ > 0.0) {
        executor.on_leader(team, [&] {
            if (moved_beyond(scene.particles, refresh_ * pass.thickness)) {
                build_hash(scene.particles, pass.thickness);
                search_.invalidate();  // and search again from where the cloth is now
            }
        });
    }
    const bool searched =
        search_.update(scene, pass.thickness, exclude_rest, !fast_, hash_, team, executor);
    executor.on_each(team, [&] {
        if (!fast_) exact_.save(team, scene.particles, searched);
    });
    if (fast_) {
        coloured_.solve(scene, pass, search_, searched, team, executor);
    } else {
        exact_.solve(scene, pass, hash_, search_, searched, team, executor);
    }
}

}  // namespace Brova
