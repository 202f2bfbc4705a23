#include "engine/fabric_support.h"

#include <algorithm>

namespace Brova {

void FabricSupport::clear() {
    tethers_.clear();
    damping_.clear();
    valid_ = false;
}

void FabricSupport::refresh(const std::vector<Particle>& particles, const ConstraintSet& set,
                            const std::vector<std::unique_ptr<PinConstraint>>& pins,
                            const std::vector<std::unique_ptr<AttachmentConstraint>>& attachments,
                            const std::vector<Vector3d>& rest_positions) {
    if (!set.fabric_rows()) {
        tethers_.clear();
        damping_.clear();
        return;
    }
    anchors_.clear();
    for (std::size_t i = 0; i < particles.size(); ++i) {
        if (particles[i].inverse_mass == 0.0) anchors_.push_back(static_cast<std::int32_t>(i));
    }
    for (const auto& pin : pins) anchors_.push_back(pin->particle());
    for (const auto& a : attachments) anchors_.push_back(a->get_particle_id());
    std::sort(anchors_.begin(), anchors_.end());
    anchors_.erase(std::unique(anchors_.begin(), anchors_.end()), anchors_.end());
    if (valid_ && anchors_ == built_anchors_) return;
    built_anchors_ = anchors_;
    set.edges(edges_);
    if (tethers_on_) {
        tethers_.build(anchors_, edges_, rest_positions);
    } else {
        tethers_.clear();
    }
    damping_.build(edges_, particles.size());
    valid_ = true;
}

void FabricSupport::hold(std::vector<Particle>& particles,
                         const std::vector<std::unique_ptr<PinConstraint>>& pins) {
    // A particle pinned rigidly weighs a few grams but holds up the whole cloth: solved as a
    // light particle that the pin snaps back after each sweep, its edges never converge and the
    // cloth stretches around it. Held at its target with no inverse mass for the frame instead.
    held_.clear();
    for (const auto& pin : pins) {
        if (pin->get_compliance() != 0.0) continue;
        Particle& q = particles[pin->particle()];
        if (q.inverse_mass == 0.0) continue;
        held_.push_back({pin->particle(), q.inverse_mass});
        q.inverse_mass = 0.0;
        q.position = pin->target();
    }
}

void FabricSupport::release(std::vector<Particle>& particles) {
    for (const auto& [index, inverse_mass] : held_) particles[index].inverse_mass = inverse_mass;
    held_.clear();
}

}  // namespace Brova
