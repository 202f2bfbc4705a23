#include "scene/fabric_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "cloth/cloth.h"
#include "cloth/fabric_stiffness.h"
#include "engine/solver.h"
#include "math/xpbd.h"
#include "scene/cloth_build_steps.h"

namespace Brova {

namespace {

using EdgeKey = std::pair<int, int>;
constexpr double kNoLimit = std::numeric_limits<double>::infinity();
// An edge the membrane resists stretching: it only carries the strain limit, the tethers'
// paths and the damping.
constexpr double kMembraneEdge = std::numeric_limits<double>::infinity();
// Below this share of its length the local y axis lies across a triangle's plane, and the
// local z axis gives the warp instead (a mesh modelled lying flat).
constexpr double kMinWarpProjection = 0.3;
// Below this share of the squared UV extent a triangle's UVs are degenerate, and the local y
// axis gives its warp instead.
constexpr double kMinUvArea = 1e-12;

void check_fabric_material(const Cloth& cloth, const ClothMaterial& m) {
    auto positive = [&](double value, const char* name) {
        if (!(value > 0.0) || !std::isfinite(value)) {
            throw std::invalid_argument("the fabric model needs a positive finite " +
                                        std::string(name) + " for cloth '" + cloth.name +
                                        "', got " + std::to_string(value));
        }
    };
    positive(m.density, "density (kg/m^2)");
    positive(m.stretch_stiffness, "stretch_stiffness (N/m)");
    positive(m.stretch_stiffness_weft, "stretch_stiffness_weft (N/m)");
    auto non_negative = [&](double value, const char* name) {
        if (!(value >= 0.0) || !std::isfinite(value)) {
            throw std::invalid_argument("the fabric model needs a finite " + std::string(name) +
                                        " >= 0 for cloth '" + cloth.name + "', got " +
                                        std::to_string(value));
        }
    };
    non_negative(m.shear_stiffness, "shear_stiffness (N/m)");
    non_negative(m.bending_rigidity, "bending_rigidity (N*m)");
    non_negative(m.bending_rigidity_weft, "bending_rigidity_weft (N*m)");
    non_negative(m.damping, "damping (s)");
    if (!(m.max_strain > 0.0)) {
        throw std::invalid_argument(
            "the fabric model needs a max_strain > 0 (infinity: none) for "
            "cloth '" +
            cloth.name + "'");
    }
}

// Real masses: each corner of a triangle carries a third of its area times the areal density.
// A particle no triangle uses (a grid of one row or column) carries point_mass instead.
void set_fabric_masses(Cloth& cloth, Solver& solver, double density, double point_mass) {
    std::vector<Particle>& particles = solver.get_particles();
    std::map<int, double> mass;
    for (const Triangle& t : cloth.triangles) {
        const Vector3d& pa = particles[t.a].position;
        const Vector3d& pb = particles[t.b].position;
        const Vector3d& pc = particles[t.c].position;
        const double share = 0.5 * (pb - pa).cross(pc - pa).norm() * density / 3.0;
        mass[t.a] += share;
        mass[t.b] += share;
        mass[t.c] += share;
        cloth.aerofaces.push_back(AeroFace{t.a, t.b, t.c});
    }
    for (const int index : cloth.particle_indices) {
        const auto it = mass.find(index);
        const double m = it == mass.end() ? point_mass : it->second;
        // A particle of degenerate triangles only keeps the engine's unit mass.
        if (m > 0.0) particles[index].inverse_mass = 1.0 / m;
    }
}

}  // namespace

void build_fabric_grid(int rows, int cols, double spacing, Cloth& cloth, Solver& solver,
                       const Vector3d& translation, const Quaternion& rotation) {
    const ClothMaterial m = build::material_of(cloth);
    check_fabric_material(cloth, m);
    cloth.particle_indices.reserve(static_cast<std::size_t>(rows) * cols);
    build::begin_grid(rows, cols, spacing, cloth, solver, translation, rotation);
    const std::vector<std::int32_t>& ids = cloth.particle_indices;
    auto id = [&ids, cols](int r, int c) { return ids[static_cast<std::size_t>(r) * cols + c]; };

    // The membrane of each triangle resists stretch and shear (warp along local y); the
    // edges only carry the strain limit (rows and columns) and the tethers' paths.
    const double s = spacing;
    const double cell = s * s;
    const Vector3d warp = rotate(rotation, Vector3d(0.0, 1.0, 0.0));
    auto membrane = [&](int a, int b, int c) {
        solver.constraints().add_membrane({a, b, c}, warp, m.stretch_stiffness,
                                          m.stretch_stiffness_weft, m.shear_stiffness);
    };
    // Hinges across row edges bend the cloth along the warp (local y), across columns along
    // the weft, across the diagonals half and half; each hinge's two triangles cover one cell.
    const double k = fabric::kGridHingeCalibration;
    const double row_hinge = fabric::hinge_compliance(m.bending_rigidity, s, cell, k);
    const double column_hinge = fabric::hinge_compliance(m.bending_rigidity_weft, s, cell, k);
    const double diagonal_hinge = fabric::hinge_compliance(
        fabric::directional(m.bending_rigidity, m.bending_rigidity_weft, 0.5), s * std::sqrt(2.0),
        cell, k);
    const double tau = m.damping;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (c < cols - 1) {
                solver.constraints().add_fabric_distance(id(r, c), id(r, c + 1), kMembraneEdge, tau,
                                                         m.max_strain);
            }
            if (r < rows - 1) {
                solver.constraints().add_fabric_distance(id(r, c), id(r + 1, c), kMembraneEdge, tau,
                                                         m.max_strain);
            }
            if (r < rows - 1 && c < cols - 1) {
                const int p00 = id(r, c);
                const int p01 = id(r, c + 1);
                const int p10 = id(r + 1, c);
                const int p11 = id(r + 1, c + 1);
                solver.constraints().add_fabric_distance(p00, p11, kMembraneEdge, tau, kNoLimit);
                solver.constraints().add_fabric_distance(p01, p10, kMembraneEdge, tau, kNoLimit);
                solver.constraints().add_bending_constraint(p00, p11, p01, p10, 0.0,
                                                            diagonal_hinge);
                solver.constraints().add_bending_constraint(p01, p10, p00, p11, 0.0,
                                                            diagonal_hinge);
                cloth.triangles.push_back(Triangle{p00, p01, p11});
                cloth.triangles.push_back(Triangle{p00, p11, p10});
                membrane(p00, p01, p11);
                membrane(p00, p11, p10);
            }
        }
    }
    // Hinges across the interior row edges (r, c)-(r, c+1) and column edges (r, c)-(r+1, c):
    // the far corners are those of the triangles (p00, p01, p11) and (p00, p11, p10) that meet
    // there.
    for (int r = 1; r < rows - 1; ++r) {
        for (int c = 0; c < cols - 1; ++c) {
            solver.constraints().add_bending_constraint(id(r, c), id(r, c + 1), id(r + 1, c + 1),
                                                        id(r - 1, c), 0.0, row_hinge);
        }
    }
    for (int r = 0; r < rows - 1; ++r) {
        for (int c = 1; c < cols - 1; ++c) {
            solver.constraints().add_bending_constraint(id(r, c), id(r + 1, c), id(r + 1, c + 1),
                                                        id(r, c - 1), 0.0, column_hinge);
        }
    }
    cloth.translation = translation;
    cloth.rotation = rotation;
    // A grid point stands for one cell of cloth.
    set_fabric_masses(cloth, solver, m.density, m.density * spacing * spacing);
}

namespace {

// The warp direction within a triangle of local positions a, b, c: the local y axis projected
// into its plane (the local z axis for a triangle that y crosses), unit length; zero for a
// degenerate triangle.
Vector3d warp_in_plane(const Vector3d& a, const Vector3d& b, const Vector3d& c) {
    const Vector3d n = (b - a).cross(c - a);
    const double n_len = n.norm();
    if (!(n_len > 0.0)) return Vector3d::Zero();
    const Vector3d unit_n = n / n_len;
    for (const Vector3d& axis : {Vector3d(0.0, 1.0, 0.0), Vector3d(0.0, 0.0, 1.0)}) {
        const Vector3d in_plane = axis - axis.dot(unit_n) * unit_n;
        if (in_plane.norm() >= kMinWarpProjection) return in_plane.normalized();
    }
    return Vector3d::Zero();
}

// The warp of a triangle from its corners' UVs: the direction in which v grows, in its plane
// (J = [e1 e2] T^-1 maps UV steps to positions; the warp is J's v column); zero when the UVs
// are degenerate.
Vector3d warp_from_uvs(const Vector3d& a, const Vector3d& b, const Vector3d& c,
                       const std::array<double, 2>& ta, const std::array<double, 2>& tb,
                       const std::array<double, 2>& tc) {
    const double du1 = tb[0] - ta[0], dv1 = tb[1] - ta[1];
    const double du2 = tc[0] - ta[0], dv2 = tc[1] - ta[1];
    const double det = du1 * dv2 - du2 * dv1;
    const double extent = std::max({du1 * du1 + dv1 * dv1, du2 * du2 + dv2 * dv2});
    if (!(std::abs(det) > kMinUvArea * extent)) return Vector3d::Zero();
    const Vector3d warp = (du1 * (c - a) - du2 * (b - a)) / det;
    return warp.norm() > 0.0 ? Vector3d(warp.normalized()) : Vector3d::Zero();
}

// Squared cosine of a direction with the warp; an even blend where the warp is unknown.
double warp_share(const Vector3d& direction, const Vector3d& warp) {
    const double len = direction.norm();
    if (!(len > 0.0) || warp.isZero()) return 0.5;
    const double cosine = direction.dot(warp) / len;
    return cosine * cosine;
}

}  // namespace

void build_fabric_mesh(const std::vector<Vector3d>& positions, const std::vector<int>& indices,
                       const std::vector<std::array<double, 2>>& uvs, Cloth& cloth, Solver& solver,
                       const std::string& mesh_path, const Vector3d& translation,
                       const Quaternion& rotation) {
    const ClothMaterial m = build::material_of(cloth);
    check_fabric_material(cloth, m);
    build::reset_records(cloth, ClothType::MESH);
    cloth.rows = 0;
    cloth.cols = 0;
    cloth.source = mesh_path;
    std::vector<int> ids;
    ids.reserve(positions.size());
    for (const Vector3d& local : positions) {
        ids.push_back(
            build::add_particle_at(solver, cloth, build::place(local, translation, rotation)));
    }
    const std::size_t triangle_count = indices.size() / 3;
    std::vector<double> areas(triangle_count);
    std::vector<Vector3d> warps(triangle_count, Vector3d::Zero());
    std::vector<Vector3d> normals(triangle_count);
    std::map<EdgeKey, std::vector<int>> edge_triangles;
    // Local corner k of triangle t, for directions in the material's own frame.
    auto local = [&](std::size_t t, int k) -> const Vector3d& {
        return positions[indices[3 * t + k]];
    };
    for (std::size_t t = 0; t < triangle_count; ++t) {
        const Triangle tri{ids[indices[3 * t]], ids[indices[3 * t + 1]], ids[indices[3 * t + 2]]};
        cloth.triangles.push_back(tri);
        const Vector3d n = (local(t, 1) - local(t, 0)).cross(local(t, 2) - local(t, 0));
        areas[t] = 0.5 * n.norm();
        normals[t] = n;
        if (!uvs.empty()) {
            warps[t] = warp_from_uvs(local(t, 0), local(t, 1), local(t, 2), uvs[3 * t],
                                     uvs[3 * t + 1], uvs[3 * t + 2]);
        }
        if (warps[t].isZero()) warps[t] = warp_in_plane(local(t, 0), local(t, 1), local(t, 2));
        if (!warps[t].isZero()) {
            solver.constraints().add_membrane({tri.a, tri.b, tri.c}, rotate(rotation, warps[t]),
                                              m.stretch_stiffness, m.stretch_stiffness_weft,
                                              m.shear_stiffness);
        }
        const EdgeKey edges[3] = {{tri.a, tri.b}, {tri.b, tri.c}, {tri.c, tri.a}};
        for (const EdgeKey& edge : edges) {
            const EdgeKey key{std::min(edge.first, edge.second), std::max(edge.first, edge.second)};
            edge_triangles[key].push_back(static_cast<int>(t));
        }
    }
    // Global particle index back to its local position.
    const int first_id = ids.empty() ? 0 : ids.front();
    auto rest = [&](int particle) -> const Vector3d& { return positions[particle - first_id]; };

    const std::vector<Particle>& particles = solver.get_particles();
    const double tau = m.damping;
    for (const auto& [edge, owners] : edge_triangles) {
        const auto [h, l] = edge;
        const Vector3d d = rest(l) - rest(h);
        const double length = d.norm();
        double area = 0.0;
        Vector3d warp = Vector3d::Zero();
        Vector3d normal = Vector3d::Zero();
        for (const int t : owners) {
            area += areas[t];
            warp += warps[t];
            normal += normals[t].normalized();
        }
        if (!warp.isZero()) warp.normalize();
        // The membranes resist stretch and shear; the edge carries the strain limit.
        solver.constraints().add_fabric_distance(h, l, kMembraneEdge, tau, m.max_strain);
        if (owners.size() != 2) continue;
        const int a = build::opposite_corner(cloth.triangles[owners[0]], h, l);
        const int b = build::opposite_corner(cloth.triangles[owners[1]], h, l);
        if (a < 0 || b < 0) continue;
        const double angle = xpbd::rest_fold_angle(particles[h].position, particles[l].position,
                                                   particles[a].position, particles[b].position);
        // The hinge bends the cloth across the edge: along the in-plane perpendicular.
        const Vector3d across = normal.cross(d);
        const double rigidity = fabric::directional(m.bending_rigidity, m.bending_rigidity_weft,
                                                    warp_share(across, warp));
        solver.constraints().add_bending_constraint(
            h, l, a, b, angle,
            fabric::hinge_compliance(rigidity, length, area, fabric::kMeshHingeCalibration));
    }
    cloth.translation = translation;
    cloth.rotation = rotation;
    set_fabric_masses(cloth, solver, m.density, 0.0);
}

}  // namespace Brova
