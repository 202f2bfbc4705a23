// Bindings of the file and utility classes: scene and state summaries, presets, scene files,
// state files, the console logger, and OBJ and Alembic export.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloth/cloth.h"
#include "cloth/cloth_material.h"
#include "engine/solver.h"
#include "engine/world.h"
#include "io/alembic_contents.h"
#include "io/alembic_exporter.h"
#include "io/alembic_reader.h"
#include "io/logger.h"
#include "io/obj_loader.h"
#include "io/records.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "scene/config_loader.h"
#include "scene/obj_exporter.h"
#include "scene/scene_exporter.h"
#include "scene/scene_loader.h"
#include "scene/state_serializer.h"

namespace velmar_bind {

using namespace Brova;
using namespace pybind11::literals;

namespace {

using PositionArray = py::array_t<double, py::array::forcecast>;
using IndexArray = py::array_t<std::int32_t, py::array::forcecast>;

// The wording pybind11 itself uses for an array of the wrong rank.
[[noreturn]] void throw_rank(py::ssize_t actual, int expected) {
    throw std::domain_error("array has incorrect number of dimensions: " + std::to_string(actual) +
                            "; expected " + std::to_string(expected));
}

// Rows of an (N, 3) array, read through its strides so any memory layout works.
std::vector<Vector3d> position_rows(const PositionArray& positions) {
    // The rank is tested first because shape(1) exists only for an array of two or more
    // dimensions. An array of shape (0, 3) passes both tests and gives no rows, while an empty
    // flat array is refused for its rank.
    if (positions.ndim() != 2) throw_rank(positions.ndim(), 2);
    if (positions.shape(1) != 3)
        throw std::runtime_error("global_positions must have shape (N, 3)");
    const auto view = positions.unchecked<2>();
    std::vector<Vector3d> rows;
    rows.reserve(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i)
        rows.emplace_back(view(i, 0), view(i, 1), view(i, 2));
    return rows;
}

// One index list; NumPy's own refusal (ragged lists, overflow) propagates unchanged.
std::vector<int> index_list(py::handle item) {
    // This constructor throws when NumPy cannot make an int32 array of the item, unlike ensure(),
    // used for UVs and face sets below, which returns an empty handle. That is how the NumPy error
    // reaches the caller.
    const IndexArray array(py::reinterpret_borrow<py::object>(item));
    if (array.ndim() != 1) throw_rank(array.ndim(), 1);
    const auto view = array.unchecked<1>();
    std::vector<int> out(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i) out[static_cast<std::size_t>(i)] = view(i);
    return out;
}

// Converts all the Python arguments before the exporter is touched, so a badly shaped array raises
// without a cache being started. What the exporter itself reports comes back as the bool of its
// open().
bool open_alembic(AlembicExporter& exporter, const std::string& path,
                  const std::vector<std::string>& names, const PositionArray& global_positions,
                  const py::list& global_indices, const py::list& particle_indices) {
    const std::size_t n = names.size();
    // The three lists run in parallel, entry i describing fabric i. The lengths are compared
    // before the loop, which indexes both Python lists up to names.size(). pybind11 turns
    // std::runtime_error into RuntimeError.
    if (global_indices.size() != n || particle_indices.size() != n) {
        throw std::runtime_error(
            "names, global_indices_list, and particle_indices_list must have the same length");
    }
    // One position array serves all the fabrics, and their lists hold indices into it. Two fabrics
    // of 4 particles each could share 8 rows, the second one naming rows 4 to 7.
    const std::vector<Vector3d> positions = position_rows(global_positions);
    std::vector<std::vector<int>> corners;
    std::vector<std::vector<int>> particles;
    for (std::size_t i = 0; i < n; ++i) {
        corners.push_back(index_list(global_indices[i]));
        particles.push_back(index_list(particle_indices[i]));
    }
    return exporter.open(path, names, positions, corners, particles);
}

// One fabric's UVs from Python: None, or (values (K, 2), indices per triangle corner).
std::optional<AlembicExporter::FabricUvs> fabric_uvs(py::handle item, std::size_t fabric) {
    // None still fills its place in the caller's vector, as nullopt, so the entries after it keep
    // matching their fabrics.
    if (item.is_none()) return std::nullopt;
    // The reinterpret_borrow below checks nothing, so the type has to be settled here. Only a
    // tuple or a list is taken: a NumPy array with two rows could be indexed the same way but ends
    // in TypeError.
    if (!py::isinstance<py::tuple>(item) && !py::isinstance<py::list>(item)) {
        throw py::type_error("UVs of fabric " + std::to_string(fabric) +
                             " must be None or a (values, indices) pair");
    }
    const auto pair = py::reinterpret_borrow<py::sequence>(item);
    if (pair.size() != 2) {
        throw py::value_error("UVs of fabric " + std::to_string(fabric) +
                              " must be a (values, indices) pair");
    }
    // ensure() clears NumPy's error and returns an empty handle when the conversion fails, which
    // lets the tests below report the fabric's number instead. Those tests look at the handle
    // first, because asking an empty one for its rank would read through null.
    const auto values = py::array_t<float, py::array::forcecast>::ensure(pair[0]);
    const auto indices = py::array_t<std::int64_t, py::array::forcecast>::ensure(pair[1]);
    if (!values || values.ndim() != 2 || values.shape(1) != 2) {
        throw py::value_error("UV values of fabric " + std::to_string(fabric) +
                              " must be numbers of shape (K, 2)");
    }
    if (!indices || indices.ndim() != 1) {
        throw py::value_error("UV indices of fabric " + std::to_string(fabric) +
                              " must be whole numbers of shape (corners,)");
    }
    AlembicExporter::FabricUvs out;
    const auto v = values.unchecked<2>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i) out.values.push_back({v(i, 0), v(i, 1)});
    const auto k = indices.unchecked<1>();
    for (py::ssize_t i = 0; i < k.shape(0); ++i) {
        // Indices are read as 64-bit so that a value too large for 32 bits reaches this test
        // unaltered. The sign is tested before the cast to size_t, which would turn -1 into an
        // enormous number. With 4 values, 3 is the last index accepted and 4 raises ValueError.
        if (k(i) < 0 || static_cast<std::size_t>(k(i)) >= out.values.size()) {
            throw py::value_error("UV index " + std::to_string(k(i)) + " of fabric " +
                                  std::to_string(fabric) + " out of range for " +
                                  std::to_string(out.values.size()) + " values");
        }
        // The cast follows the test that placed the index below the number of UV values. Whether
        // there is one index per corner cannot be judged here, since the fabric's triangles are
        // first given to open().
        out.indices.push_back(static_cast<std::uint32_t>(k(i)));
    }
    return out;
}

// One fabric's face sets from Python: None, or {name: face numbers}.
std::optional<AlembicExporter::FaceSets> fabric_face_sets(py::handle item, std::size_t fabric) {
    if (item.is_none()) return std::nullopt;
    if (!py::isinstance<py::dict>(item)) {
        throw py::type_error("face sets of fabric " + std::to_string(fabric) +
                             " must be None or a dict of name: face numbers");
    }
    AlembicExporter::FaceSets out;
    // A dict is walked in insertion order, so the sets are stored in the order the caller wrote
    // them, and its unique keys rule out two sets of one name within a fabric.
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(item)) {
        if (!py::isinstance<py::str>(key)) {
            throw py::type_error("face set names of fabric " + std::to_string(fabric) +
                                 " must be str");
        }
        // 64-bit elements let a number above the int32 range be seen and refused below rather than
        // altered by the conversion. An empty list gives a set with no faces.
        const auto faces = py::array_t<std::int64_t, py::array::forcecast>::ensure(value);
        if (!faces || faces.ndim() != 1) {
            throw py::value_error("face set '" + key.cast<std::string>() + "' of fabric " +
                                  std::to_string(fabric) + " must be whole numbers (faces,)");
        }
        std::vector<std::int32_t> members;
        const auto k = faces.unchecked<1>();
        for (py::ssize_t i = 0; i < k.shape(0); ++i) {
            // The upper bound is what int32 can hold, 2147483647, not the fabric's face count,
            // which is not known in this function. A face listed twice is kept twice.
            if (k(i) < 0 || k(i) > std::numeric_limits<std::int32_t>::max()) {
                throw py::value_error("face " + std::to_string(k(i)) + " of face set '" +
                                      key.cast<std::string>() + "' is out of range");
            }
            members.push_back(static_cast<std::int32_t>(k(i)));
        }
        out.emplace_back(key.cast<std::string>(), std::move(members));
    }
    return out;
}

// Text a damaged or foreign cache holds need not be UTF-8: undecodable bytes become U+FFFD.
py::str text(const std::string& bytes) {
    // The length is passed explicitly, so zero bytes inside the string are kept instead of ending
    // it.
    PyObject* decoded =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (decoded == nullptr) throw py::error_already_set();
    // The decoder returns a new reference, so it is stolen; borrowing would add a second one and
    // the string would never be freed.
    return py::reinterpret_steal<py::str>(decoded);
}

// Turns the plain C++ summary into nested dicts and lists. It creates Python objects throughout,
// so the caller must hold the GIL, which read_contents takes back before calling it.
py::dict contents_dict(const AlembicContents& contents) {
    py::dict metadata;
    for (const auto& [key, value] : contents.metadata) metadata[text(key)] = text(value);
    py::list samplings;
    for (const auto& t : contents.time_samplings) {
        samplings.append(py::dict("type"_a = t.type, "start"_a = t.start, "step"_a = t.step,
                                  "samples"_a = t.samples));
    }
    py::list objects;
    for (const auto& o : contents.objects) {
        py::list attributes;
        for (const auto& name : o.attributes) attributes.append(text(name));
        objects.append(py::dict("path"_a = text(o.path), "kind"_a = o.kind, "samples"_a = o.samples,
                                "first_time"_a = o.first_time, "last_time"_a = o.last_time,
                                "vertices"_a = o.vertices, "faces"_a = o.faces,
                                "attributes"_a = attributes));
    }
    return py::dict("metadata"_a = metadata, "time_samplings"_a = samplings, "objects"_a = objects);
}

// Copies the pairs into a new (K, 2) array that owns its memory, so the result stays valid after
// the reader is gone. An empty vector gives shape (0, 2).
py::array_t<float> uv_value_array(const std::vector<std::array<float, 2>>& values) {
    py::array_t<float> out({static_cast<py::ssize_t>(values.size()), py::ssize_t{2}});
    auto view = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < values.size(); ++i)
        for (int k = 0; k < 2; ++k) view(static_cast<py::ssize_t>(i), k) = values[i][k];
    return out;
}

// A list whose elements refer to the record's own entries and keep the record alive.
template <typename Record, typename Entry>
py::typing::List<Entry> entry_views(py::object owner, std::vector<Entry> Record::* field) {
    // The getters take self as a plain object, so this cast is where its type is checked. It must
    // yield a reference: the pointers made below go to the record's own vector and would dangle if
    // it were a local copy.
    auto& entries = owner.cast<Record&>().*field;
    py::typing::List<Entry> out;
    for (auto& entry : entries) {
        // reference_internal with owner as parent makes each element hold the record, so a view
        // taken from the list remains usable after the caller drops the header. The pointers rely
        // on the vector not being resized while views exist; the properties bound below give
        // Python no way to do that.
        out.append(py::cast(&entry, py::return_value_policy::reference_internal, owner));
    }
    return out;
}

}  // namespace

// None of these types gets a constructor, so Python can receive them from C++ calls but not create
// them. The registration is looked up when a value is converted, so this has to run before the
// first call that returns a record.
void bind_io_records(py::module_& m) {
    py::class_<FabricInfo>(m, "FabricInfo", "One fabric entry of a scene file (read-only).")
        .def_readonly("name", &FabricInfo::name, "The fabric's name.")
        .def_readonly("type", &FabricInfo::type, "\"grid\" or \"mesh\".")
        .def_readonly("rows", &FabricInfo::rows, "Grid rows (0 for a mesh).")
        .def_readonly("cols", &FabricInfo::cols, "Grid columns (0 for a mesh).")
        .def_readonly("spacing", &FabricInfo::spacing, "Stored as a 32-bit float.")
        .def_readonly("source", &FabricInfo::source,
                      "A mesh's OBJ file name without folder or extension.")
        .def_readonly("material", &FabricInfo::material,
                      "The material preset's file stem, or custom_material / default_material.")
        .def_readonly("pin_mode", &FabricInfo::pin_mode, "The pin mode as written, or none.");

    py::class_<ColliderInfo>(m, "ColliderInfo", "One collider entry of a scene file (read-only).")
        .def_readonly("name", &ColliderInfo::name, "The collider's name.")
        .def_readonly("type", &ColliderInfo::type, "plane, sphere, capsule or mesh.")
        .def_readonly("summary", &ColliderInfo::summary, "Its placement in one line.");

    // Both list properties take self as py::object rather than SceneHeader&, because entry_views
    // needs the Python owner to tie the views to it. A C++ reference alone would give it nothing
    // to keep alive.
    py::class_<SceneHeader>(m, "SceneHeader", "Summary of a scene file (read-only).")
        .def_readonly("version", &SceneHeader::version, "Stored as a 32-bit float.")
        .def_readonly("name", &SceneHeader::name, "The scene's name.")
        .def_readonly("physics_preset", &SceneHeader::physics_preset,
                      "The physics preset's file stem, custom or default.")
        .def_property_readonly(
            "fabrics",
            [](py::object self) { return entry_views(std::move(self), &SceneHeader::fabrics); },
            "A new list of FabricInfo views into this header.")
        .def_property_readonly(
            "colliders",
            [](py::object self) { return entry_views(std::move(self), &SceneHeader::colliders); },
            "A new list of ColliderInfo views into this header.");

    py::class_<StateInfo>(m, "StateInfo", "Header of a state file (read-only).")
        .def_readonly("version", &StateInfo::version, "Format version byte (2 today).")
        .def_readonly("frame", &StateInfo::frame, "The solver's frame counter at saving.")
        .def_readonly("timestamp", &StateInfo::timestamp, "Simulated time in seconds.")
        .def_readonly("particle_count", &StateInfo::particle_count, "Number of particle records.");
}

// Classes bound here with static methods alone, such as OBJLoader and Logger, have no constructor
// and serve as namespaces, while AlembicExporter and AlembicMeshReader hold state. Types such as
// Solver and World must be registered elsewhere before the functions taking them are called.
void bind_io_classes(py::module_& m) {
    py::class_<OBJLoader>(m, "OBJLoader", "Reads triangulated OBJ meshes.")
        .def_static(
            "load",
            [](const std::string& path) {
                std::vector<Vector3d> positions;
                std::vector<int> indices;
                // The out-parameters become a tuple. A failure reported by load is the False in
                // first place, not an exception, and the two vectors are handed over as load left
                // them, so a caller should test the flag before using them.
                const bool ok = OBJLoader::load(path, positions, indices);
                return py::make_tuple(ok, positions, indices);
            },
            "path"_a, "Returns (success, positions, indices).")
        .def_static(
            "load_textured",
            [](const std::string& path) {
                std::vector<Vector3d> positions;
                std::vector<int> indices;
                std::vector<std::array<double, 2>> uvs;
                // The fourth argument selects the overload that also fills uvs. They go by index,
                // not by position: a quad split into two triangles has 4 positions but 6 indices,
                // and so 6 pairs or none at all.
                const bool ok = OBJLoader::load(path, positions, indices, uvs);
                return py::make_tuple(ok, positions, indices, uvs);
            },
            "path"_a,
            "Returns (success, positions, indices, uvs): uvs one (u, v) per index, or none when "
            "some corner has no texture coordinate.");

    py::class_<ConfigLoader>(m, "ConfigLoader", "Material and physics presets (JSON).")
        .def_static("load_material", &ConfigLoader::load_material, "filepath"_a, "material"_a,
                    "Fill the given ClothMaterial from a material preset.")
        .def_static("load_physics", &ConfigLoader::load_physics, "filepath"_a, "solver"_a,
                    "world"_a, "Apply a physics preset to the given solver and world.")
        .def_static("save_material", &ConfigLoader::save_material, "filepath"_a, "material"_a,
                    "name"_a, "Write a material preset.")
        .def_static("save_physics", &ConfigLoader::save_physics, "filepath"_a, "solver"_a,
                    "world"_a, "name"_a, "Write a physics preset of the solver and world.");

    // kw_only makes max_particles usable by name alone, so a fourth positional argument raises
    // TypeError. Its default is converted to a Python object when this binding runs, not at each
    // call.
    py::class_<SceneLoader>(m, "SceneLoader", "Reads scene files (JSON).")
        .def_static("load_scene", &SceneLoader::load_scene, "filepath"_a, "solver"_a, "world"_a,
                    py::kw_only(), "max_particles"_a = SceneLoader::kDefaultMaxParticles,
                    "Build the scene into the given solver and world. RuntimeError, naming the "
                    "fabric, when its fabrics would hold more than max_particles particles.")
        .def_static("get_scene_header", &SceneLoader::get_scene_header, "filepath"_a,
                    "Summarise a scene file without building anything.");

    py::class_<SceneExporter>(m, "SceneExporter", "Writes scene files (JSON).")
        .def_static("save_scene", &SceneExporter::save_scene, "filepath"_a, "name"_a, "solver"_a,
                    "world"_a, "Write the solver's settings and the world's contents as a scene.");

    // A mismatch or a failed write is reported by the returned bool, so Python code has to look at
    // it; ignoring it would carry on with a state that was not restored or saved.
    py::class_<StateSerializer>(m, "StateSerializer", "Binary, CRC-protected simulation state.")
        .def_static("load", &StateSerializer::load, "path"_a, "solver"_a, "world"_a,
                    "Restore a state into a set-up of the same structure; False on mismatch.")
        .def_static("save", &StateSerializer::save, "path"_a, "solver"_a, "world"_a,
                    "Write the dynamic state of the solver and world; False if writing fails.")
        .def_static("get_state_info", &StateSerializer::get_state_info, "path"_a,
                    "Read a state file's header.");

    // The lines go to the process's own output, not through sys.stdout, so replacing sys.stdout in
    // Python does not capture them.
    py::class_<Logger>(m, "Logger", "Coloured console lines on the native standard output.")
        .def_static("info", &Logger::info, "message"_a, "Write a green INFO line.")
        .def_static("warn", &Logger::warn, "message"_a, "Write a yellow WARN line.")
        .def_static("error", &Logger::error, "message"_a, "Write a red ERROR line.");

    // The order of use is settings, open(), one write_frame() per sample, close(). The setters
    // apply to caches opened afterwards, so a change made while a cache is open waits for the next
    // one. open is bound to the free function above, whose first parameter becomes self.
    py::class_<AlembicExporter>(m, "AlembicExporter",
                                "Writes animated fabrics to an Alembic cache, 1/60 s per sample.")
        .def(py::init<>(), "An exporter with no cache open.")
        .def("open", &open_alembic, "path"_a, "names"_a, "global_positions"_a, "global_indices"_a,
             "particle_indices"_a,
             "Start a cache. global_positions: (N, 3) float64; global_indices[f]: fabric f's "
             "triangle corners as global particle indices; particle_indices[f]: its particles "
             "in vertex order. Returns False after a logged Alembic failure.")
        .def(
            "write_frame",
            [](AlembicExporter& self, const PositionArray& global_positions, double time) {
                // The indices given to open() are not repeated here, so row i has to be the same
                // particle in each frame. The conversion copies all the rows on each call, and a
                // wrong shape raises before the exporter is called.
                self.write_frame(position_rows(global_positions), time);
            },
            "global_positions"_a, "time"_a,
            "Append one positions-only sample per fabric. global_positions: (N, 3) float64.")
        .def("close", &AlembicExporter::close, "Complete and close the cache.")
        .def("set_seconds_per_sample", &AlembicExporter::set_seconds_per_sample, "seconds"_a,
             "Time between samples, in seconds, of the caches opened from now on (1/60 unless "
             "set; 1/fps plays a run at the speed it was simulated).")
        .def("get_seconds_per_sample", &AlembicExporter::get_seconds_per_sample,
             "Time between samples, in seconds, of the next cache.")
        .def(
            "set_fabric_uvs",
            [](AlembicExporter& self, const py::list& uvs) {
                // The entries are gathered first and handed over in one call. If entry 3 is
                // malformed, its error leaves this lambda before set_fabric_uvs runs, and the
                // exporter keeps the UVs it had. The face sets below follow the same pattern.
                std::vector<std::optional<AlembicExporter::FabricUvs>> all;
                for (std::size_t f = 0; f < uvs.size(); ++f) all.push_back(fabric_uvs(uvs[f], f));
                self.set_fabric_uvs(std::move(all));
            },
            "uvs"_a,
            "UVs of the caches opened from now on, one entry per fabric in the order open() "
            "names them: None, or (values (K, 2), indices) with one index per triangle corner "
            "of the fabric's global_indices. Written face-varying and indexed. [] writes none; "
            "open() raises ValueError, writing nothing, when they do not fit its fabrics.")
        .def(
            "set_fabric_face_sets",
            [](AlembicExporter& self, const py::list& sets) {
                std::vector<std::optional<AlembicExporter::FaceSets>> all;
                for (std::size_t f = 0; f < sets.size(); ++f) {
                    all.push_back(fabric_face_sets(sets[f], f));
                }
                self.set_fabric_face_sets(std::move(all));
            },
            "face_sets"_a,
            "Face sets of the caches opened from now on, one entry per fabric in the order "
            "open() names them: None, or {name: face numbers} (the fabric's triangles in the "
            "order of its global_indices), written as the mesh's Alembic face sets. [] writes "
            "none; open() raises ValueError, writing nothing, when they do not fit its "
            "fabrics.")
        .def("set_write_normals", &AlembicExporter::set_write_normals, "on"_a,
             "Write unit vertex normals with every sample of the caches opened from now on "
             "(facing the front of Alembic's clockwise faces).")
        .def("get_write_normals", &AlembicExporter::get_write_normals,
             "Whether the next cache carries normals.")
        .def("set_clockwise_fronts", &AlembicExporter::set_clockwise_fronts, "on"_a,
             "Write the caches opened from now on in Alembic's winding: every triangle "
             "(a, b, c) as (a, c, b), its UV indices alike, so the side its counter-clockwise "
             "corners face is the front in Blender, Houdini and Maya too. AlembicMeshReader "
             "undoes it. Off unless set: the corners keep the order they are given.")
        .def("get_clockwise_fronts", &AlembicExporter::get_clockwise_fronts,
             "Whether the next cache is written in Alembic's winding.")
        .def("set_write_velocities", &AlembicExporter::set_write_velocities, "on"_a,
             "Write vertex velocities (units per second, the change since the previous sample) "
             "with every sample of the caches opened from now on.")
        .def("get_write_velocities", &AlembicExporter::get_write_velocities,
             "Whether the next cache carries velocities.")
        .def("set_metadata", &AlembicExporter::set_metadata, "metadata"_a,
             "Archive metadata (str to str) of the caches opened from now on, e.g. "
             "\"_ai_Application\", \"_ai_Description\", \"_ai_DCC_FPS\". ValueError for an "
             "empty key or a ';' or '=' in a key or value.")
        .def("get_metadata", &AlembicExporter::get_metadata,
             "The archive metadata of the next cache.");

    // The constructor does the reading with the GIL released, so other Python threads go on
    // running during a long file. pybind11 converts the two strings before the guard starts, and
    // the guard has ended by the time an exception is translated for Python.
    py::class_<AlembicMeshReader>(
        m, "AlembicMeshReader",
        "An animated polygon mesh read whole from an Alembic cache (polygons split into "
        "triangles, positions in world space), e.g. a body to drive a deforming MeshCollider.")
        .def(py::init<const std::string&, const std::string&>(), "path"_a, "object_path"_a = "",
             "Read the polygon mesh at object_path (\"/body_xform/body_mesh\"), or the first "
             "one in the cache. RuntimeError naming the file when it is missing, not an "
             "Alembic cache, incomplete, without such a polygon mesh, or when the mesh's "
             "topology changes between samples.",
             py::call_guard<py::gil_scoped_release>())
        .def("get_path", &AlembicMeshReader::path, "The file read.")
        .def(
            "get_object_path", [](const AlembicMeshReader& r) { return text(r.object_path()); },
            "Where the mesh is in the cache's hierarchy.")
        .def("get_vertex_count", &AlembicMeshReader::vertex_count, "Vertices of the mesh.")
        .def("get_sample_count", &AlembicMeshReader::sample_count, "Samples in the cache.")
        .def(
            "get_sample_times",
            [](const AlembicMeshReader& r) {
                const auto& times = r.sample_times();
                py::array_t<double> out(static_cast<py::ssize_t>(times.size()));
                auto view = out.mutable_unchecked<1>();
                for (std::size_t i = 0; i < times.size(); ++i)
                    view(static_cast<py::ssize_t>(i)) = times[i];
                return out;
            },
            "Ascending sample times in seconds, a new float64 array (S,).")
        .def(
            "get_triangles",
            [](const AlembicMeshReader& r) { return triangle_array(r.triangles()); },
            "Vertex indices of the triangles, a new int32 array (T, 3).")
        .def(
            "get_sample",
            [](const AlembicMeshReader& r, std::size_t index) {
                // The index is unsigned, so -1 does not mean the last sample as in a Python list:
                // pybind11 refuses the conversion with TypeError. The same holds for get_normals
                // and get_velocities.
                return rows_array(r.sample(index));
            },
            "index"_a,
            "The positions of one sample, a new float64 array (V, 3); IndexError past the "
            "last.")
        .def(
            "positions_at",
            [](const AlembicMeshReader& r, double time) {
                // NaN compares false with each sample time, so it has no place between two
                // samples. Infinities are refused along with it, although a finite time outside
                // the range gets the first or last sample.
                if (!std::isfinite(time)) throw py::value_error("time must be finite");
                return rows_array(r.positions_at(time));
            },
            "time"_a,
            "The positions at time seconds, a new float64 array (V, 3): linear between the "
            "samples around it, the first or last sample outside their range.")
        .def(
            "get_uvs",
            [](const AlembicMeshReader& r) -> py::object {
                // The lambda returns either None or a tuple, so its return type is written out as
                // py::object; the two return statements would otherwise deduce different types.
                if (r.uv_indices().empty()) return py::none();
                const auto& indices = r.uv_indices();
                py::array_t<std::int32_t> corners(
                    {static_cast<py::ssize_t>(indices.size() / 3), py::ssize_t{3}});
                // A newly made array is contiguous in row order, so flat index i lands in row i /
                // 3, column i % 3: index 7 goes to row 2, column 1.
                std::int32_t* out = corners.mutable_data();
                for (std::size_t i = 0; i < indices.size(); ++i)
                    out[i] = static_cast<std::int32_t>(indices[i]);
                return py::make_tuple(uv_value_array(r.uv_values()), corners);
            },
            "The first sample's UVs as (values float32 (K, 2), indices int32 (T, 3): the value "
            "of every corner of get_triangles()), or None when the mesh has none that fit it.")
        .def("has_normals", &AlembicMeshReader::has_normals,
             "Whether every sample carries per-vertex normals.")
        .def("has_velocities", &AlembicMeshReader::has_velocities,
             "Whether every sample carries per-vertex velocities.")
        .def(
            "get_normals",
            [](const AlembicMeshReader& r, std::size_t index) {
                return rows_array(r.normals(index));
            },
            "index"_a, "Unit normals (V, 3) of a sample in world space; IndexError without.")
        .def(
            "get_velocities",
            [](const AlembicMeshReader& r, std::size_t index) {
                return rows_array(r.velocities(index));
            },
            "index"_a,
            "Velocities (V, 3) of a sample in world space, units per second; IndexError "
            "without.")
        .def_static(
            "read_contents",
            [](const std::string& path) {
                AlembicContents contents;
                {
                    // The reading fills a plain C++ struct, so other Python threads may run
                    // meanwhile. If it throws, leaving this block takes the GIL back before
                    // pybind11 turns the exception into a Python one.
                    py::gil_scoped_release unlocked;
                    contents = read_alembic_contents(path);
                }
                // The inner block has ended, so the GIL is held again, which the creation of dicts
                // and strings requires.
                return contents_dict(contents);
            },
            "path"_a,
            "What a cache holds, without its samples: a dict with 'metadata' (str to str), "
            "'time_samplings' (type, start, step, samples) and 'objects' (path, kind, samples, "
            "first_time, last_time, vertices, faces, attributes), depth first. RuntimeError "
            "naming the file when it is missing, not an Alembic cache or incomplete.");

    // export_obj needs no instance; the constructor lets code that first creates an exporter and
    // then calls the method on it work too.
    py::class_<OBJExporter>(m, "OBJExporter", "Writes one cloth's current shape as OBJ text.")
        .def(py::init<>(), "An exporter; export_obj is static.")
        .def_static("export_obj", &OBJExporter::export_obj, "filename"_a, "cloth"_a, "solver"_a,
                    "Exports a specific cloth instance to an OBJ file");
}

}  // namespace velmar_bind
