#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/solver.h"
#include "math/particle.h"

namespace velmar_bind {

// What Python's `Particle` holds: either a particle of its own, or a view of one solver
// particle by index. A view keeps its solver alive and resolves its index on every access,
// so it can never reach freed or moved storage; once the index is gone it raises.
class ParticleHandle {
public:
    explicit ParticleHandle(const Brova::Particle& particle) : own_(particle) {}
    ParticleHandle(std::shared_ptr<Brova::Solver> solver, std::size_t index)
        : solver_(std::move(solver)), index_(index) {}

    Brova::Particle& get() {
        if (!solver_) return own_;
        auto& particles = solver_->get_particles();
        if (index_ >= particles.size()) {
            throw std::out_of_range("particle view is stale: index " + std::to_string(index_) +
                                    " out of range for " + std::to_string(particles.size()) +
                                    " particles; fetch Solver.get_particles() again");
        }
        return particles[index_];
    }
    Brova::Particle value() { return get(); }

private:
    Brova::Particle own_;
    std::shared_ptr<Brova::Solver> solver_;
    std::size_t index_ = 0;
};

// Copies of the particles behind a list of handles, for calls that take particles by value.
inline std::vector<Brova::Particle> to_particles(std::vector<ParticleHandle>& handles) {
    std::vector<Brova::Particle> out;
    out.reserve(handles.size());
    for (auto& h : handles) out.push_back(h.value());
    return out;
}

}  // namespace velmar_bind
