#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/records.h"
#include "math/math_types.h"

namespace Brova {

class Solver;
class World;

// One collider record of a state file, as far as a reader without the set-up can tell.
struct StateColliderRecord {
    std::string name;  // the bytes written, which need not be UTF-8
    std::string type;  // sphere, plane, capsule or mesh; "type N" for a code this engine lacks
    Vector3d position = Vector3d::Zero();
    double friction = 0.0;
};

// What a state file says about itself, read without a set-up to restore it into.
struct StateFileInfo {
    enum class Checksum { kOk, kWrong, kNotChecked };

    std::uint8_t version = 0;
    std::uint32_t frame = 0;
    double timestamp = 0.0;
    std::uint32_t particle_count = 0;
    std::uint64_t size = 0;  // bytes
    Checksum checksum = Checksum::kNotChecked;
    // False when the file ends before its constraint count; the fields below are then unset.
    bool complete = false;
    Vector3d gravity = Vector3d::Zero();
    Vector3d wind = Vector3d::Zero();
    double air_density = 0.0;
    double thickness = 0.0;
    std::vector<StateColliderRecord> colliders;
    std::uint32_t constraint_count = 0;
};

// Binary snapshots of a running simulation: clock, environment, collider placements and shapes,
// particle positions and inverse masses, and the multipliers of the solver's main constraint
// list, protected by a CRC-32. A snapshot restores into a set-up of the same structure built by
// other means (a scene file, a script); it does not describe how that set-up was built.
class StateSerializer {
public:
    // Throws std::runtime_error "Invalid directory." when the file cannot be created or put in
    // place (the target is a directory, say); false when
    // writing it fails (the previous file at `path`, if any, is then left as it was).
    static bool save(const std::string& path, const Solver& solver, const World& world);
    // Throws std::runtime_error "File not found." when the file cannot be opened. Format and
    // structure mismatches log one error line and give false; a file that ends early gives false
    // silently. Values restored before a failure stay restored.
    static bool load(const std::string& path, Solver& solver, World& world);
    // The header only; neither magic nor CRC is checked. Throws "File not found." or
    // "File too small".
    static StateInfo get_state_info(const std::string& path);
    // Everything the file says about itself, its checksum checked as load checks it when the
    // file has at most `checksum_limit` bytes. Reads the file a piece at a time, so its size
    // costs no memory. Throws std::runtime_error "File not found." when it cannot be opened as
    // a regular file, std::invalid_argument when it does not start as a state file does, and
    // std::length_error when it is shorter than the header.
    static StateFileInfo read_state_info(const std::string& path, std::uint64_t checksum_limit);
    // The bytes every state file starts with.
    static std::string magic();
};

}  // namespace Brova
