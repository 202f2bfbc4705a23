/*
 * Guards particle indices: with 10 particles, 0 to 9 pass, while -1 and 10 throw, naming index and
 * count.
 */
#include "engine/phase.h"

#include <stdexcept>
#include <string>

namespace Brova {

void ParticleStore::check_index(long long index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= particles.size()) {
        throw std::out_of_range("particle index " + std::to_string(index) + " out of range for " +
                                std::to_string(particles.size()) + " particles");
    }
}

}  // namespace Brova
