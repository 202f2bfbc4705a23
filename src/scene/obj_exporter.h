#pragma once

#include <string>

namespace Brova {

class Cloth;
class Solver;

// Writes one cloth's current shape as "v" and "f" lines.
class OBJExporter {
public:
    static void export_obj(const std::string& filename, const Cloth& cloth, const Solver& solver);
};

}  // namespace Brova
