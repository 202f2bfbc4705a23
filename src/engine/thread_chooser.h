#pragma once

namespace Brova {

// The automatic thread count: the CPUs other processes leave idle are only an upper bound, a
// team can still be slower than one thread (a host that deschedules virtual CPUs, a scene
// whose phases are too short to split). The chooser keeps a running cost per frame for one
// thread and for the team, runs the cheaper, and every so often runs the other for two frames
// to keep both current. Results are identical for any count, so only speed depends on it.
class ThreadChooser {
public:
    // Threads for the next frame, given how many CPUs are idle (at least 1).
    int choose(int idle);
    // The frame just run: its thread count and wall-clock seconds. `steady` is false for a
    // frame with one-off work (a new coloring), which says nothing about either count.
    void record(int threads, double seconds, bool steady);

private:
    // Every this many frames the other count runs for two (the first pays for the switch).
    static constexpr int kExplorePeriod = 32;
    // Weight of the newest frame in a running cost.
    static constexpr double kNewest = 0.25;

    double cost_[2] = {0.0, 0.0};  // seconds per frame: one thread, the team
    bool known_[2] = {false, false};
    int team_ = 0;          // the team size cost_[1] belongs to
    int last_threads_ = 0;  // the count of the frame before, to skip switching frames
    int frames_ = 0;
};

}  // namespace Brova
