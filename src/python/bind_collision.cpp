// Bindings of the collision subsystem: colliders and the spatial hash.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collision/capsule_collider.h"
#include "collision/collider.h"
#include "collision/mesh_collider.h"
#include "collision/plane_collider.h"
#include "collision/sphere_collider.h"
#include "contact/spatial_hash.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "python/particle_handle.h"
#include "scene/mesh_file.h"

namespace velmar_bind {

using namespace Brova;
using namespace pybind11::literals;

void bind_colliders(py::module_& m) {
    py::class_<Collider, std::shared_ptr<Collider>>(
        m, "Collider",
        "Base of the rigid obstacles. Keeps particles the world's thickness away from its "
        "surface and applies friction relative to its own motion.")
        .def("get_friction", &Collider::get_friction, "Friction coefficient (0 none, 1 full).")
        .def("set_friction", &Collider::set_friction, "friction"_a,
             "Set the friction coefficient; stored unchanged.")
        .def("get_static_friction", &Collider::get_static_friction,
             "Static friction coefficient of the fabric model's Coulomb friction (the friction "
             "coefficient, then the kinetic one, until set).")
        .def(
            "set_static_friction",
            [](Collider& c, double friction) {
                if (!std::isfinite(friction) || friction < 0.0) {
                    throw py::value_error("static friction must be a finite number >= 0, got " +
                                          std::to_string(friction));
                }
                c.set_static_friction(friction);
            },
            "friction"_a, "Set the static friction coefficient (finite, >= 0).")
        .def("get_name", &Collider::get_name, "Free label.")
        .def("set_name", &Collider::set_name, "name"_a, "Set the free label.")
        .def(
            "get_position", [](const Collider& c) { return to_array(c.get_position()); },
            "Current placement as a new float64 array (3,).")
        .def(
            "get_rotation", [](const Collider& c) { return c.get_rotation(); },
            "Current rotation as a new float64 array (4,) in x, y, z, w order.");

    py::class_<PlaneCollider, Collider, std::shared_ptr<PlaneCollider>>(
        m, "PlaneCollider", "One-sided infinite plane; particles are kept on the normal side.")
        .def(py::init<const Vector3d&, const Vector3d&, double>(), "origin"_a, "normal"_a,
             "friction"_a, "Plane through origin (3,) with normal (3,), stored at unit length.")
        .def(
            "get_origin", [](const PlaneCollider& c) { return to_array(c.get_origin()); },
            "A point of the plane in metres, as a new float64 array (3,).")
        .def(
            "get_normal", [](const PlaneCollider& c) { return to_array(c.get_normal()); },
            "The unit normal (zero for a zero normal), as a new float64 array (3,).");

    py::class_<SphereCollider, Collider, std::shared_ptr<SphereCollider>>(m, "SphereCollider",
                                                                          "Solid sphere.")
        .def(py::init<const Vector3d&, double, double>(), "center"_a, "radius"_a, "friction"_a,
             "Sphere of radius around center (3,).")
        .def(
            "get_center", [](const SphereCollider& c) { return to_array(c.get_center()); },
            "The centre in metres, as a new float64 array (3,).")
        .def("get_radius", &SphereCollider::get_radius, "The radius in metres.");

    py::class_<CapsuleCollider, Collider, std::shared_ptr<CapsuleCollider>>(
        m, "CapsuleCollider", "Segment from start to end swept by a radius.")
        .def(py::init<double, const Vector3d&, const Vector3d&, double>(), "radius"_a, "start"_a,
             "end"_a, "friction"_a, "Capsule of radius around the segment start (3,) - end (3,).")
        .def(
            "get_start", [](const CapsuleCollider& c) { return to_array(c.get_start()); },
            "One end of the axis segment in metres, as a new float64 array (3,).")
        .def(
            "get_end", [](const CapsuleCollider& c) { return to_array(c.get_end()); },
            "The other end of the axis segment in metres, as a new float64 array (3,).")
        .def("get_radius", &CapsuleCollider::get_radius, "The radius in metres.");

    py::class_<MeshCollider, Collider, std::shared_ptr<MeshCollider>>(
        m, "MeshCollider", "Rigid triangle mesh; particles are kept off its nearest triangle.")
        .def(py::init(&read_mesh_collider), "mesh_path"_a, "friction"_a,
             "Load an OBJ file; RuntimeError \"Could not load mesh: <path>\" on failure.")
        .def(py::init<const std::vector<Vector3d>&, const std::vector<std::array<int, 3>>&,
                      double>(),
             "vertices"_a, "triangles"_a, "friction"_a,
             "From vertices, each (3,), and triangles of three vertex indices; IndexError for "
             "an index outside the vertex list.")
        .def("get_mesh_path", &MeshCollider::get_mesh_path,
             "The OBJ path it was loaded from; empty when built from lists.")
        .def(
            "get_world_vertices",
            [](const MeshCollider& c) {
                py::typing::List<py::array_t<double>> out;
                for (const Vector3d& v : c.get_world_vertices()) out.append(to_array(v));
                return out;
            },
            "Copies of the current world-space vertices, each a float64 array (3,).")
        .def(
            "get_triangles",
            [](const MeshCollider& c) { return triangle_array(c.get_triangles()); },
            "Vertex indices of the triangles, a new int32 array (T, 3) indexing "
            "get_world_vertices().")
        .def(
            "set_vertices",
            [](MeshCollider& c, const py::array_t<double, py::array::forcecast>& vertices,
               bool sweep) { c.set_vertices(vector_rows(vertices, "vertices"), sweep); },
            "vertices"_a, "sweep"_a = true,
            "Deform the mesh: its vertices (V, 3), in the collider's frame as built, where the "
            "next update ends. That update sweeps every vertex from where the last one left "
            "it (velocity = displacement / frame length) and friction acts relative to the "
            "moving surface; sweep=False puts them there at once, without velocity. ValueError "
            "for another shape or vertex count or a non-finite value; nothing changes then.")
        .def("is_deformable", &MeshCollider::deformable,
             "Whether set_vertices was ever called (the mesh then sweeps its vertices).")
        .def(
            "get_vertex_count", [](const MeshCollider& c) { return c.get_world_vertices().size(); },
            "Number of vertices.")
        .def(
            "get_vertices",
            [](const MeshCollider& c) { return rows_array(c.get_world_vertices()); },
            "The current world-space vertices, a new float64 array (V, 3).")
        .def(
            "nearest_surface_points",
            [](const MeshCollider& c, const py::array_t<double, py::array::forcecast>& points) {
                const std::vector<Vector3d> rows = vector_rows(points, "points");
                const auto n = static_cast<py::ssize_t>(rows.size());
                py::array_t<std::int32_t> corners({n, py::ssize_t{3}});
                py::array_t<double> weights({n, py::ssize_t{3}});
                auto cv = corners.mutable_unchecked<2>();
                auto wv = weights.mutable_unchecked<2>();
                for (py::ssize_t i = 0; i < n; ++i) {
                    std::array<int, 3> t{0, 0, 0};
                    Vector3d w(1.0, 0.0, 0.0);
                    if (!rows[static_cast<std::size_t>(i)].allFinite() ||
                        !c.nearest_surface_point(rows[static_cast<std::size_t>(i)], t, w)) {
                        throw py::value_error(
                            "points must be finite and the mesh must have "
                            "triangles");
                    }
                    for (int k = 0; k < 3; ++k) {
                        cv(i, k) = t[static_cast<std::size_t>(k)];
                        wv(i, k) = w[k];
                    }
                }
                return py::make_tuple(corners, weights);
            },
            "points"_a,
            "The nearest point of the current surface to each of points (N, 3): the vertex "
            "indices of its triangle, an int32 array (N, 3), and its barycentric weights, a "
            "float64 array (N, 3) (what Solver.add_surface_attachments takes).");
}

void bind_spatial_hash(py::module_& m) {
    py::class_<SpatialHash>(m, "SpatialHash", "Hashed uniform grid for radius queries.")
        .def(py::init<int, double>(), "table_size"_a, "cell_size"_a,
             "A table of table_size buckets over cubic cells of cell_size metres.")
        .def(
            "build",
            [](SpatialHash& hash, std::vector<ParticleHandle> particles) {
                hash.build(to_particles(particles));
            },
            "particles"_a, "Index the particles' current positions, replacing what was there.")
        .def(
            "query",
            [](const SpatialHash& hash, std::vector<ParticleHandle> particles, const Vector3d& pos,
               double radius, std::vector<int> out_neighbors) {
                hash.query(to_particles(particles), pos, radius, out_neighbors);
                return out_neighbors;
            },
            "particles"_a, "pos"_a, "radius"_a, "out_neighbors"_a,
            "Indices of the particles strictly within radius of pos (3,). The list passed as "
            "out_neighbors is left unchanged; the neighbours are returned.");
}

}  // namespace velmar_bind
