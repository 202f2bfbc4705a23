#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "collision/attachment_constraint.h"
#include "constraints/constraint_set.h"
#include "constraints/deformation_damping.h"
#include "constraints/pin_constraint.h"
#include "constraints/tether_set.h"

namespace Brova {

// What the fabric model adds around the constraint solve, frame by frame: tethers from every
// particle to the anchors that hold it, rigid pins held still for the frame, and the damping
// of each piece's deformation at the frame's end.
class FabricSupport {
public:
    void set_tethers(bool on) {
        tethers_on_ = on;
        valid_ = false;
    }
    bool tethers_on() const { return tethers_on_; }
    std::size_t tether_count() const { return tethers_.size(); }
    const TetherSet& tethers() const { return tethers_; }
    // Any change of the main list, the particles, the pins or the attachments.
    void invalidate() { valid_ = false; }
    void clear();

    // Before a frame: tethers and damping for the anchors the particles have now (inverse
    // masses can change from Python between frames without the solver hearing of it).
    void refresh(const std::vector<Particle>& particles, const ConstraintSet& set,
                 const std::vector<std::unique_ptr<PinConstraint>>& pins,
                 const std::vector<std::unique_ptr<AttachmentConstraint>>& attachments,
                 const std::vector<Vector3d>& rest_positions);
    // Holds every rigidly pinned particle at its target with no inverse mass for the frame;
    // release() gives the masses back.
    void hold(std::vector<Particle>& particles,
              const std::vector<std::unique_ptr<PinConstraint>>& pins);
    void release(std::vector<Particle>& particles);
    void damp(std::vector<Particle>& particles, double dt) const {
        damping_.apply(particles.data(), dt);
    }

private:
    bool tethers_on_ = true;
    bool valid_ = false;
    TetherSet tethers_;
    DeformationDamping damping_;
    std::vector<std::int32_t> anchors_;         // scratch
    std::vector<std::int32_t> built_anchors_;   // the anchors the tethers were built for
    std::vector<FabricEdge> edges_;             // scratch
    std::vector<std::pair<int, double>> held_;  // held particles, with their inverse masses
};

}  // namespace Brova
