#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace Brova {

// What an Alembic (Ogawa) cache holds, read without loading its samples: enough to describe a
// cache to a person or pick the mesh to read.
struct AlembicContents {
    struct TimeSampling {
        std::string type;  // "uniform", "cyclic" or "acyclic"
        double start = 0.0;
        double step = 0.0;        // seconds per cycle; 0 for acyclic times
        std::size_t samples = 0;  // the most samples any property has on it
    };
    struct Object {
        std::string path;  // full name, "/cloth_xform/cloth_mesh"
        std::string kind;  // schema: "Xform", "PolyMesh", "SubD", "Points", "Curves",
                           // "NuPatch", "Camera", "FaceSet", "Light", or "" for a plain object
        std::size_t samples = 0;
        double first_time = 0.0;
        double last_time = 0.0;
        // Polygon meshes and subdivision surfaces, at the first sample.
        std::size_t vertices = 0;
        std::size_t faces = 0;
        // The standard attributes present ("uv", "N", "velocities") and the names of the
        // arbitrary geometry parameters.
        std::vector<std::string> attributes;
    };
    std::map<std::string, std::string> metadata;
    std::vector<TimeSampling> time_samplings;
    std::vector<Object> objects;  // depth first, parents before children
};

// Throws std::runtime_error naming the file for one that is missing, not an Alembic cache, or
// incomplete, and for what the Alembic library finds wrong inside it (read in a child process
// first, so a file that would crash the library is refused too).
AlembicContents read_alembic_contents(const std::string& path);

}  // namespace Brova
