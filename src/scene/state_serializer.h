#pragma once

#include <string>

#include "io/records.h"

namespace Brova {

class Solver;
class World;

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
};

}  // namespace Brova
