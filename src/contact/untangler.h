#pragma once

#include <cstdint>
#include <vector>

#include "cloth/crossings.h"
#include "contact/cloth_features.h"
#include "contact/swept_state.h"
#include "math/particle.h"

namespace Brova {

// Cloth that begins a frame crossed (loaded tangled, or crossed by something the solver does
// not control: positions set from Python, a teleported collider) is untangled frame by frame:
// the crossing edges cut the cloth into pieces, the smallest piece cut off by a crossing is
// mirrored across the plane it passed through, and its particles, with those of every
// crossing, skip the continuous tests for that frame (SweptState::exempt).
class Untangler {
public:
    // When the next look is due: the crossings found at the last look (-1: none yet, so the
    // next frame looks) and the frames since. A run resumed from a saved state must look on
    // the frames the saving run would have looked on, or the two untangle at different frames.
    struct Schedule {
        long long crossings = -1;
        int frames_since_look = 0;
    };

    // On by default; off, crossings found are only counted.
    void set_enabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    void clear() { set_schedule(Schedule{}); }
    Schedule schedule() const { return {crossings_, frames_since_look_}; }
    void set_schedule(const Schedule& schedule) {
        crossings_ = schedule.crossings;
        frames_since_look_ = schedule.frames_since_look;
    }
    // Outside any region, before a frame's substeps: looks for crossings when due (every frame
    // while there are some, every few frames while there are none), untangles what it finds
    // and returns the count found (-1: not looked for this frame).
    long long begin_frame(std::vector<Particle>& particles, const ClothFeatures& features,
                          SweptState& state, double thickness);
    // The particles the last untangling moved.
    const std::vector<std::int32_t>& untangled() const { return untangled_; }
    // Crossings found at the last look (diagnostics).
    long long crossings() const { return crossings_; }

private:
    void untangle(std::vector<Particle>& particles, const ClothFeatures& features,
                  SweptState& state, double thickness);
    // Mirrors particle i across the plane (normal, point) to `gap` beyond it, and exempts it
    // from this frame's continuous tests.
    void mirror(std::vector<Particle>& particles, SweptState& state, std::int32_t i,
                const Vector3d& normal, const Vector3d& point, double gap);

    bool enabled_ = true;
    long long crossings_ = -1;
    int frames_since_look_ = 0;
    std::vector<std::int32_t> untangled_;
    std::vector<Crossing> found_;           // scratch of the look for crossings
    std::vector<Vector3d> look_positions_;  // and the positions it looks at
};

}  // namespace Brova
