#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// Writes the animated shape of several fabrics into one Alembic (Ogawa) cache: per fabric a
// transform "<name>_xform" holding a polygon mesh "<name>_mesh", sampled every 1/60 s
// unless set_seconds_per_sample chooses another rate. The
// topology goes into the first sample only; later samples carry float positions.
//
// What a studio's pipeline also wants is optional and off unless set, so a cache written
// without it stays the bare positions-and-faces file: texture coordinates (set_fabric_uvs),
// vertex normals and velocities with every sample, and archive metadata (application,
// description, frame rate).
class AlembicExporter {
public:
    // The polygon-mesh metadata that says the corners were written reversed, and its value.
    static constexpr const char* kReversedCornersKey = "velmar_corners";
    static constexpr const char* kReversedCornersValue = "reversed";

    // Texture coordinates of one fabric: the values, and per triangle corner (in the order of
    // the fabric's global_indices) the number of the value it takes. Written face-varying and
    // indexed, the form every DCC reads, so seams (a vertex with two UVs) survive.
    struct FabricUvs {
        std::vector<std::array<float, 2>> values;
        std::vector<std::uint32_t> indices;
    };

    // Named sets of one fabric's faces (numbers of its triangles, in the order of its
    // global_indices), written as the mesh's Alembic face sets: a garment's panels, which a
    // DCC shows as parts of the mesh (Blender: one material slot per set).
    using FaceSets = std::vector<std::pair<std::string, std::vector<std::int32_t>>>;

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

    // UVs of the caches opened from now on, one entry per fabric in the order open() names
    // them (nullopt: that fabric has none); an empty list writes none. Throws
    // std::invalid_argument for a non-finite value or an index past the values; open()
    // throws it, before anything is written, when the list or a fabric's corners do not
    // match the fabrics it is given.
    void set_fabric_uvs(std::vector<std::optional<FabricUvs>> uvs);
    // Face sets of the caches opened from now on, one entry per fabric in the order open()
    // names them (nullopt: none); an empty list writes none. Throws std::invalid_argument for
    // a name that is empty, holds a '/' or repeats one of its fabric, or a negative face;
    // open() throws it, before anything is written, when the list does not match the fabrics
    // or a face is past a fabric's triangles.
    void set_fabric_face_sets(std::vector<std::optional<FaceSets>> face_sets);
    // Unit vertex normals with every sample of the caches opened from now on. They face the
    // side Alembic's convention makes the front of a face as written (its corners clockwise),
    // so a DCC shades the faces as it orients them; a vertex of no area gets (0, 0, 0).
    void set_write_normals(bool on);
    bool get_write_normals() const;
    // Alembic's front face of the caches opened from now on: when on, every triangle (a, b, c)
    // is written (a, c, b), its UV indices alike, so the side its counter-clockwise corners
    // face (the front in USD, OBJ and the engine) is the front in Alembic's clockwise
    // convention too, and Blender, Houdini or Maya shade, cull and map that side. Normals
    // follow. Off, the corners keep the order they are given. The mesh then carries
    // kReversedCornersKey = "reversed" in its metadata, and AlembicMeshReader undoes the
    // reversal, so reading such a cache gives back the triangles it was written from.
    void set_clockwise_fronts(bool on);
    bool get_clockwise_fronts() const;
    // Vertex velocities in units per second with every sample of the caches opened from now
    // on, for motion blur: the change since the previous sample over the time between
    // samples (zero in the first).
    void set_write_velocities(bool on);
    bool get_write_velocities() const;
    // Archive metadata of the caches opened from now on ("_ai_Application",
    // "_ai_Description", "_ai_DCC_FPS" are the keys DCCs show). Throws std::invalid_argument
    // for an empty key or a ';' or '=' in a key or value: they separate entries in the file.
    void set_metadata(std::map<std::string, std::string> metadata);
    const std::map<std::string, std::string>& get_metadata() const;

private:
    void check_uvs(const std::vector<std::string>& names,
                   const std::vector<std::vector<int>>& global_indices) const;
    void check_face_sets(const std::vector<std::string>& names,
                         const std::vector<std::vector<int>>& global_indices) const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Brova
