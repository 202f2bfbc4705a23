#pragma once

#include <string>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// Reads Wavefront OBJ files (triangulated, single precision) through tinyobjloader.
class OBJLoader {
public:
    // Appends every vertex and every triangle corner index; returns false when the file
    // cannot be read (outputs untouched). Parser warnings go to stdout, errors to stderr.
    static bool load(const std::string& path, std::vector<Vector3d>& positions,
                     std::vector<int>& indices);
};

}  // namespace Brova
