/*
 * Each frame, choose picks a thread count and record folds the measured time into the running
 * costs that later choices compare.
 */
#include "engine/thread_chooser.h"

namespace Brova {

int ThreadChooser::choose(int idle) {
    if (idle <= 1) return 1;
    if (idle != team_) {
        team_ = idle;
        known_[1] = false;
    }
    if (!known_[1]) return team_;
    if (!known_[0]) return 1;
    ++frames_;
    const bool team_cheaper = cost_[1] <= cost_[0];
    // frames_ is 1 at the first comparison, so that one explores, then 32 and 33, then 64 and 65.
    const bool explore = frames_ % kExplorePeriod < 2;
    return team_cheaper != explore ? team_ : 1;
}

void ThreadChooser::record(int threads, double seconds, bool steady) {
    const bool switched = threads != last_threads_;
    last_threads_ = threads;
    if (!steady || switched) return;
    int slot = -1;
    if (threads == 1) slot = 0;
    if (threads > 1 && threads == team_) slot = 1;
    if (slot < 0) return;
    cost_[slot] = known_[slot] ? (1.0 - kNewest) * cost_[slot] + kNewest * seconds : seconds;
    known_[slot] = true;
}

}  // namespace Brova
