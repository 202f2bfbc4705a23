#pragma once

#include <memory>
#include <string>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// Writes the animated shape of several fabrics into one Alembic (Ogawa) cache: per fabric a
// transform "<name>_xform" holding a polygon mesh "<name>_mesh", sampled every 1/60 s
// unless set_seconds_per_sample chooses another rate. The
// topology goes into the first sample only; later samples carry float positions.
class AlembicExporter {
public:
    AlembicExporter();
    // Finishes and closes a file that is still open, as close() would.
    ~AlembicExporter();
    AlembicExporter(const AlembicExporter&) = delete;
    AlembicExporter& operator=(const AlembicExporter&) = delete;

    // Starts a new file and writes sample 0 of every fabric. global_indices[f] holds fabric f's
    // triangle corners as global particle indices, particle_indices[f] the global particles
    // that become its vertices, in vertex order. Throws std::out_of_range, before anything is
    // written, when a particle index does not name a row of global_positions; failures of the
    // Alembic library are logged and give false.
    bool open(const std::string& path, const std::vector<std::string>& names,
              const std::vector<Vector3d>& global_positions,
              const std::vector<std::vector<int>>& global_indices,
              const std::vector<std::vector<int>>& particle_indices);
    // Appends one positions-only sample to every fabric; does nothing without an open file.
    // `time` is not used: samples sit on the uniform 1/60 s grid. Throws std::out_of_range,
    // before anything is written, when the positions are too few for a fabric's particles.
    void write_frame(const std::vector<Vector3d>& global_positions, double time);
    // Completes the file; does nothing without an open file.
    void close();
    // Time between samples of the files opened from now on (1/60 s unless set); a run stepped
    // at another frame rate sets 1/fps so the cache plays at the speed it was simulated.
    // Throws std::invalid_argument for a value that is not positive and finite.
    void set_seconds_per_sample(double seconds);
    double get_seconds_per_sample() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Brova
