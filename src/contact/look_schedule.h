#pragma once

namespace Brova {

// When an untangling pass looks for crossings next: the crossings found at its last look (-1:
// none yet, so the next frame looks) and the frames since. A run resumed from a saved state
// must look on the frames the saving run would have looked on, or the two untangle at
// different frames.
struct LookSchedule {
    long long crossings = -1;
    int frames_since_look = 0;
};

}  // namespace Brova
