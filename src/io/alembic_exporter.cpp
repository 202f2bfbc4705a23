#include "io/alembic_exporter.h"

#include <Alembic/AbcCoreOgawa/All.h>
#include <Alembic/AbcGeom/All.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

#include "io/logger.h"

namespace Brova {

namespace AbcG = Alembic::AbcGeom;

namespace {

// Playback rate of the cache: one sample per 1/60 s, from time 0.
constexpr double kSecondsPerSample = 1.0 / 60.0;
constexpr double kStartTime = 0.0;
constexpr std::int32_t kCornersPerFace = 3;
constexpr std::int32_t kNotInFabric = -1;

void check_particles(const std::vector<int>& particles, std::size_t position_count,
                     const std::string& fabric) {
    for (int id : particles) {
        if (id < 0 || static_cast<std::size_t>(id) >= position_count) {
            throw std::out_of_range("particle index " + std::to_string(id) + " of fabric '" +
                                    fabric + "' out of range for " +
                                    std::to_string(position_count) + " positions");
        }
    }
}

std::vector<Imath::V3f> gather_vertices(const std::vector<int>& particles,
                                        const std::vector<Vector3d>& positions) {
    std::vector<Imath::V3f> vertices;
    vertices.reserve(particles.size());
    for (int id : particles) {
        const Vector3d& p = positions[static_cast<std::size_t>(id)];
        vertices.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()),
                              static_cast<float>(p.z()));
    }
    return vertices;
}

// Global triangle corners rewritten as vertex numbers of the fabric; a corner whose particle is
// not part of the fabric becomes vertex 0. A particle listed twice maps to its last vertex.
std::vector<std::int32_t> face_indices(const std::vector<int>& particles,
                                       const std::vector<int>& corners) {
    int largest = 0;
    for (int id : particles) largest = std::max(largest, id);
    std::vector<std::int32_t> vertex_of(static_cast<std::size_t>(largest) + 1, kNotInFabric);
    for (std::size_t j = 0; j < particles.size(); ++j) {
        vertex_of[static_cast<std::size_t>(particles[j])] = static_cast<std::int32_t>(j);
    }
    std::vector<std::int32_t> faces;
    faces.reserve(corners.size());
    for (int g : corners) {
        const bool known = g >= 0 && g <= largest && vertex_of[static_cast<std::size_t>(g)] >= 0;
        faces.push_back(known ? vertex_of[static_cast<std::size_t>(g)] : 0);
    }
    return faces;
}

}  // namespace

struct AlembicExporter::Impl {
    // Declared in creation order, so the schema handle goes first and the transform last.
    struct FabricEntry {
        AbcG::OXform xform;
        AbcG::OPolyMesh mesh;
        AbcG::OPolyMeshSchema schema;
        std::string name;
        std::vector<int> particle_indices;
    };

    std::optional<Alembic::Abc::OArchive> archive;
    std::vector<FabricEntry> fabric_entries;

    void add_fabric(const std::string& name, std::uint32_t sampling,
                    const std::vector<Vector3d>& positions, const std::vector<int>& corners,
                    const std::vector<int>& particles) {
        FabricEntry entry;
        entry.xform = AbcG::OXform(archive->getTop(), name + "_xform", sampling);
        entry.mesh = AbcG::OPolyMesh(entry.xform, name + "_mesh", sampling);
        entry.schema = entry.mesh.getSchema();
        entry.name = name;
        entry.particle_indices = particles;
        const std::vector<Imath::V3f> vertices = gather_vertices(particles, positions);
        const std::vector<std::int32_t> faces = face_indices(particles, corners);
        const std::vector<std::int32_t> counts(corners.size() / kCornersPerFace, kCornersPerFace);
        entry.schema.set(AbcG::OPolyMeshSchema::Sample(AbcG::P3fArraySample(vertices),
                                                       AbcG::Int32ArraySample(faces),
                                                       AbcG::Int32ArraySample(counts)));
        fabric_entries.push_back(std::move(entry));
    }

    void close() {
        fabric_entries.clear();
        archive.reset();
    }
};

AlembicExporter::AlembicExporter() : impl_(std::make_unique<Impl>()) {}

AlembicExporter::~AlembicExporter() {
    impl_->close();
}

bool AlembicExporter::open(const std::string& path, const std::vector<std::string>& names,
                           const std::vector<Vector3d>& global_positions,
                           const std::vector<std::vector<int>>& global_indices,
                           const std::vector<std::vector<int>>& particle_indices) {
    if (global_indices.size() != names.size() || particle_indices.size() != names.size()) {
        throw std::runtime_error(
            "names, global_indices_list, and particle_indices_list must have the same length");
    }
    for (std::size_t f = 0; f < names.size(); ++f) {
        check_particles(particle_indices[f], global_positions.size(), names[f]);
    }
    try {
        // Built aside first: if the file cannot be created, the open file (if any) stays.
        Alembic::Abc::OArchive created(Alembic::AbcCoreOgawa::WriteArchive(), path);
        impl_->archive = std::move(created);
        const std::uint32_t sampling =
            impl_->archive->addTimeSampling(AbcG::TimeSampling(kSecondsPerSample, kStartTime));
        // Destroying the previous file's objects completes that file.
        impl_->fabric_entries.clear();
        for (std::size_t f = 0; f < names.size(); ++f) {
            impl_->add_fabric(names[f], sampling, global_positions, global_indices[f],
                              particle_indices[f]);
        }
        return true;
    } catch (const std::exception& e) {
        Logger::error(std::string("Alembic Exception: ") + e.what());
        return false;
    }
}

void AlembicExporter::write_frame(const std::vector<Vector3d>& global_positions, double /*time*/) {
    // Every fabric is checked before any is written, so a bad call adds no partial frame.
    for (const auto& entry : impl_->fabric_entries) {
        check_particles(entry.particle_indices, global_positions.size(), entry.name);
    }
    for (auto& entry : impl_->fabric_entries) {
        const std::vector<Imath::V3f> vertices =
            gather_vertices(entry.particle_indices, global_positions);
        entry.schema.set(AbcG::OPolyMeshSchema::Sample(AbcG::P3fArraySample(vertices)));
    }
}

void AlembicExporter::close() {
    impl_->close();
}

}  // namespace Brova
