#pragma once

#include <array>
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
    // As load(), and the texture coordinates (u, v) of every triangle corner, in index order,
    // appended to `uvs`; none at all when some corner of the file has none (a cloth's UVs set
    // its warp and weft, so a partial set would mix two frames).
    static bool load(const std::string& path, std::vector<Vector3d>& positions,
                     std::vector<int>& indices, std::vector<std::array<double, 2>>& uvs);
};

}  // namespace Brova
