#include "scene/cloth_mesh.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "cloth/cloth.h"
#include "engine/solver.h"
#include "math/xpbd.h"
#include "scene/cloth_build_steps.h"
#include "scene/fabric_builder.h"

namespace Brova {

namespace {

// Every triangle corner gets at least this mass, so tiny or degenerate triangles never leave
// a particle with a vanishing share.
constexpr double kMinMassShare = 0.001;

using EdgeKey = std::pair<int, int>;
using build::add_particle_at;
using build::check_particle_budget;
using build::material_of;
using build::opposite_corner;
using build::place;
using build::reset_records;

// Masses from triangle areas and one aero face per triangle.
void add_masses_and_faces(Cloth& cloth, Solver& solver, double density) {
    const std::vector<Particle>& particles = solver.get_particles();
    for (const Triangle& t : cloth.triangles) {
        const Vector3d& pa = particles[t.a].position;
        const Vector3d& pb = particles[t.b].position;
        const Vector3d& pc = particles[t.c].position;
        const double area = 0.5 * (pb - pa).cross(pc - pa).norm();
        double share = area * density / 3.0;
        if (share < kMinMassShare) share = kMinMassShare;
        solver.add_mass(t.a, share);
        solver.add_mass(t.b, share);
        solver.add_mass(t.c, share);
        cloth.aerofaces.push_back(AeroFace{t.a, t.b, t.c});
    }
}

}  // namespace

void ClothMesh::init_grid(int rows, int cols, double spacing, Cloth& out_cloth, Solver& solver,
                          const Vector3d& translation, const Quaternion& rotation) {
    const long long count = static_cast<long long>(rows) * cols;
    // The text is the standard container's, which callers of this builder expect.
    if (count < 0) throw std::length_error("vector too long");
    if (rows < 0 || cols < 0) {
        throw std::invalid_argument("grid size " + std::to_string(rows) + " x " +
                                    std::to_string(cols) + " has a negative dimension");
    }
    check_particle_budget(solver, count);
    const ClothMaterial& material = material_of(out_cloth);
    if (solver.phases().modes().fabric) {
        build_fabric_grid(rows, cols, spacing, out_cloth, solver, translation, rotation);
        return;
    }
    const double structural = material.structural_compliance;
    const double shear = material.shear_compliance;
    const double bending = material.bending_compliance;
    const double density = material.density;

    out_cloth.particle_indices.reserve(static_cast<std::size_t>(count));
    build::begin_grid(rows, cols, spacing, out_cloth, solver, translation, rotation);

    const std::vector<std::int32_t>& ids = out_cloth.particle_indices;
    auto id = [&ids, cols](int r, int c) { return ids[static_cast<std::size_t>(r) * cols + c]; };
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (c < cols - 1)
                solver.constraints().add_distance_constraint(id(r, c), id(r, c + 1), structural);
            if (r < rows - 1)
                solver.constraints().add_distance_constraint(id(r, c), id(r + 1, c), structural);
            if (r < rows - 1 && c < cols - 1) {
                const int p00 = id(r, c);
                const int p01 = id(r, c + 1);
                const int p10 = id(r + 1, c);
                const int p11 = id(r + 1, c + 1);
                solver.constraints().add_distance_constraint(p00, p11, shear);
                solver.constraints().add_distance_constraint(p01, p10, shear);
                solver.constraints().add_bending_constraint(p00, p11, p01, p10, 0.0, bending);
                out_cloth.triangles.push_back(Triangle{p00, p01, p11});
                out_cloth.triangles.push_back(Triangle{p00, p11, p10});
            }
        }
    }

    out_cloth.translation = translation;
    out_cloth.rotation = rotation;
    add_masses_and_faces(out_cloth, solver, density);
}

void ClothMesh::build_from_mesh(const std::vector<Vector3d>& positions,
                                const std::vector<int>& indices, Cloth& out_cloth, Solver& solver,
                                const std::string& mesh_path, const Vector3d& translation,
                                const Quaternion& rotation,
                                const std::vector<std::array<double, 2>>& uvs) {
    const std::size_t triangle_count = indices.size() / 3;
    if (!uvs.empty() && uvs.size() != indices.size()) {
        throw std::invalid_argument("mesh uvs: " + std::to_string(uvs.size()) + " for " +
                                    std::to_string(indices.size()) +
                                    " indices; give one (u, v) per index or none");
    }
    for (const auto& uv : uvs) {
        if (!std::isfinite(uv[0]) || !std::isfinite(uv[1])) {
            throw std::invalid_argument("mesh uvs must be finite");
        }
    }
    for (std::size_t k = 0; k < triangle_count * 3; ++k) {
        const int index = indices[k];
        if (index < 0 || static_cast<std::size_t>(index) >= positions.size()) {
            throw std::out_of_range("mesh index " + std::to_string(index) + " out of range for " +
                                    std::to_string(positions.size()) + " positions");
        }
    }
    check_particle_budget(solver, static_cast<long long>(positions.size()));
    const ClothMaterial& material = material_of(out_cloth);
    if (solver.phases().modes().fabric) {
        build_fabric_mesh(positions, indices, uvs, out_cloth, solver, mesh_path, translation,
                          rotation);
        return;
    }
    const double structural = material.structural_compliance;
    const double bending = material.bending_compliance;
    const double density = material.density;

    reset_records(out_cloth, ClothType::MESH);
    out_cloth.rows = 0;
    out_cloth.cols = 0;
    out_cloth.source = mesh_path;

    std::vector<int> ids;
    ids.reserve(positions.size());
    for (const Vector3d& local : positions) {
        ids.push_back(add_particle_at(solver, out_cloth, place(local, translation, rotation)));
    }

    // Ordered by (smaller, larger) index: the bending pass visits edges in ascending order.
    std::map<EdgeKey, std::vector<int>> edge_triangles;
    for (std::size_t t = 0; t < triangle_count; ++t) {
        const Triangle tri{ids[indices[3 * t]], ids[indices[3 * t + 1]], ids[indices[3 * t + 2]]};
        out_cloth.triangles.push_back(tri);
        const EdgeKey edges[3] = {{tri.a, tri.b}, {tri.b, tri.c}, {tri.c, tri.a}};
        for (const EdgeKey& edge : edges) {
            const EdgeKey key{std::min(edge.first, edge.second), std::max(edge.first, edge.second)};
            auto [it, inserted] = edge_triangles.try_emplace(key);
            if (inserted)
                solver.constraints().add_distance_constraint(key.first, key.second, structural);
            it->second.push_back(static_cast<int>(t));
        }
    }

    const std::vector<Particle>& particles = solver.get_particles();
    for (const auto& [edge, owners] : edge_triangles) {
        if (owners.size() != 2) continue;
        const auto [h, l] = edge;
        const int m = opposite_corner(out_cloth.triangles[owners[0]], h, l);
        const int o = opposite_corner(out_cloth.triangles[owners[1]], h, l);
        // A triangle with repeated corners can list one edge twice and has no opposite corner.
        if (m < 0 || o < 0) continue;
        const double angle = xpbd::rest_fold_angle(particles[h].position, particles[l].position,
                                                   particles[m].position, particles[o].position);
        solver.constraints().add_bending_constraint(h, l, m, o, angle, bending);
    }

    out_cloth.translation = translation;
    out_cloth.rotation = rotation;
    add_masses_and_faces(out_cloth, solver, density);
}

}  // namespace Brova
