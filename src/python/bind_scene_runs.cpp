// Bindings for a front end that runs scene files and describes state files without reading
// them a second time itself: SceneLoader.load_resolved with the file lookup it shares with
// other readers of scenes, and StateSerializer.read_state_info. Their records are nested in the
// classes they belong to, so the module's own list of classes stays as it is.

#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cloth/cloth.h"
#include "engine/solver.h"
#include "engine/world.h"
#include "forces/aerodynamic_force.h"
#include "forces/gravity_force.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "scene/path_pattern.h"
#include "scene/scene_loader.h"
#include "scene/section_links.h"
#include "scene/state_serializer.h"

namespace velmar_bind {

using namespace Brova;
using namespace pybind11::literals;

namespace {

// What the velmar layer calls a large state file: its checksum is not worth reading it all.
constexpr std::uint64_t kDefaultChecksumLimit = std::uint64_t{1} << 30;

// SceneLoader.InvalidScene, created once with the module.
PyObject* invalid_scene_type = nullptr;

// Text that is not UTF-8 (a file's bytes quoted in a message, a collider name) as a str
// anyway, the bytes that are not shown as escapes.
py::str lenient_text(const std::string& text, const char* errors) {
    PyObject* decoded =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), errors);
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::object to_python(const SceneValue& value) {
    switch (value.kind) {
        case SceneValue::Kind::kBoolean:
            return py::bool_(value.boolean);
        case SceneValue::Kind::kInteger:
            return py::int_(value.integer);
        case SceneValue::Kind::kUnsigned:
            return py::int_(value.unsigned_integer);
        case SceneValue::Kind::kNumber:
            return py::float_(value.number);
        case SceneValue::Kind::kText:
            return py::str(value.text);
        case SceneValue::Kind::kList: {
            py::list out;
            for (const SceneValue& item : value.items) out.append(to_python(item));
            return std::move(out);
        }
        case SceneValue::Kind::kObject: {
            // As Python's json module reads an object: a repeated key keeps the place of its
            // first appearance and the value of its last.
            py::dict out;
            for (std::size_t i = 0; i < value.items.size(); ++i) {
                out[py::str(value.keys[i])] = to_python(value.items[i]);
            }
            return std::move(out);
        }
        case SceneValue::Kind::kNull:
            break;
    }
    return py::none();
}

const char* checksum_text(StateFileInfo::Checksum checksum) {
    switch (checksum) {
        case StateFileInfo::Checksum::kOk:
            return "ok";
        case StateFileInfo::Checksum::kWrong:
            return "wrong";
        case StateFileInfo::Checksum::kNotChecked:
            break;
    }
    return "not checked";
}

using ClothRow = std::tuple<std::string, std::vector<std::int64_t>, std::int32_t, std::int32_t,
                            std::vector<std::pair<std::string, std::vector<std::int64_t>>>>;

SectionLinks links_of(const ResolvedScene& scene, const std::vector<ClothRow>& rows,
                      const std::vector<std::string>& colliders) {
    const SceneValue* section = nullptr;
    for (const auto& [key, value] : scene.sections) {
        if (key == "velmar") section = &value;  // a repeated key: its last value
    }
    std::vector<LinkCloth> cloths;
    for (const auto& [name, particles, grid_rows, grid_cols, groups] : rows) {
        cloths.push_back({name, particles, grid_rows, grid_cols, groups});
    }
    return read_section_links(section, cloths, colliders);
}

void bind_link_records(py::class_<SceneLoader>& loader) {
    py::class_<ScenePin>(loader, "ScenePin", "A pin of the \"velmar\" section (read-only).")
        .def_readonly("particles", &ScenePin::particles, "A new list of global indices.")
        .def_readonly("compliance", &ScenePin::compliance, "Its compliance.");
    py::class_<SceneSeam>(loader, "SceneSeam", "A seam of the \"velmar\" section (read-only).")
        .def_readonly("a", &SceneSeam::a, "A new list of one side's global indices.")
        .def_readonly("b", &SceneSeam::b, "The other side's, paired in order with a.")
        .def_readonly("compliance", &SceneSeam::compliance, "Its stitches' compliance.");
    py::class_<SceneAttachment>(loader, "SceneAttachment",
                                "An attachment of the \"velmar\" section (read-only).")
        .def_readonly("particles", &SceneAttachment::particles, "A new list of global indices.")
        .def_readonly("collider", &SceneAttachment::collider, "The collider's name.")
        .def_readonly("to", &SceneAttachment::to, "\"frame\", \"surface\" or \"vertex\".")
        .def_readonly("compliance", &SceneAttachment::compliance, "Its compliance.");
    py::class_<SceneAnimation>(loader, "SceneAnimation",
                               "A collider's keyframes in the \"velmar\" section (read-only).")
        .def_readonly("collider", &SceneAnimation::collider, "The collider's name.")
        .def_property_readonly(
            "keys", [](const SceneAnimation& animation) { return to_python(animation.keys); },
            "A new list of its keyframes as written.");
    py::class_<SectionLinks>(loader, "SectionLinks",
                             "The pins, seams, attachments and animations of a scene's "
                             "\"velmar\" section, read against a front end's cloths and "
                             "colliders (read-only).")
        .def_readonly("pins", &SectionLinks::pins, "A new list of ScenePin, in file order.")
        .def_readonly("seams", &SectionLinks::seams, "A new list of SceneSeam, in file order.")
        .def_readonly("attachments", &SectionLinks::attachments,
                      "A new list of SceneAttachment, in file order.")
        .def_readonly("animations", &SectionLinks::animations,
                      "A new list of SceneAnimation, in file order.");
}

void bind_scene_records(py::class_<SceneLoader>& loader) {
    bind_link_records(loader);
    py::class_<ResolvedFabric>(loader, "ResolvedFabric",
                               "A fabric of a scene loaded by load_resolved (read-only).")
        .def_readonly("cloth", &ResolvedFabric::cloth, "The cloth built, as the world holds it.")
        .def_readonly("name", &ResolvedFabric::name,
                      "The cloth's name among the scene's cloths: its own (\"cloth\" when it "
                      "has none), with a suffix (\"sheet_2\") when another has it too.")
        .def_readonly("rows", &ResolvedFabric::rows,
                      "A grid's rows as built; 0 for a mesh or a fabric without particles.")
        .def_readonly("cols", &ResolvedFabric::cols,
                      "A grid's columns as built; 0 for a mesh or a fabric without particles.")
        .def_readonly("material", &ResolvedFabric::material,
                      "The material file read (the default preset when the fabric names none); "
                      "empty for a material written inline.")
        .def_readonly("mesh_file", &ResolvedFabric::mesh_file,
                      "The OBJ file a mesh fabric was built from, as found; None for a grid.")
        .def_property_readonly(
            "air",
            [](const ResolvedFabric& fabric) {
                return fabric.air ? std::optional(fabric.air) : std::nullopt;
            },
            "The cloth's air force, already in the world; None without one.");

    py::class_<SceneGroup>(loader, "SceneGroup",
                           "A named set of one cloth's particles, from the \"velmar\" section's "
                           "\"groups\" (read-only).")
        .def_readonly("cloth", &SceneGroup::cloth, "The cloth's name (as ResolvedFabric.name).")
        .def_readonly("name", &SceneGroup::name, "The group's name.")
        .def_readonly("indices", &SceneGroup::indices,
                      "A new list of its particles' local indices, each in range and named once.");

    py::class_<SceneBody>(loader, "SceneBody",
                          "A body of the \"velmar\" section's \"bodies\", its source found "
                          "(read-only).")
        .def_readonly("name", &SceneBody::name, "The body's name.")
        .def_property_readonly(
            "source",
            [](const SceneBody& body) {
                switch (body.source) {
                    case SceneBody::Source::kAlembic:
                        return "alembic";
                    case SceneBody::Source::kHuman:
                        return "human";
                    case SceneBody::Source::kObjSequence:
                        break;
                }
                return "obj_sequence";
            },
            "\"alembic\", \"obj_sequence\" or \"human\" (the front end's own body).")
        .def_readonly("files", &SceneBody::files,
                      "A new list of the cache or the OBJ files in sample order, as found; "
                      "empty for a human.")
        .def_readonly("fps", &SceneBody::fps, "Samples a second; None when not given.")
        .def_readonly("object", &SceneBody::object, "The path in an Alembic cache, or None.")
        .def_property_readonly(
            "entry", [](const SceneBody& body) { return to_python(body.entry); },
            "A new dict of the whole entry as written.");

    py::class_<SceneGarment>(loader, "SceneGarment",
                             "A garment of the \"velmar\" section's \"garments\" (read-only).")
        .def_readonly("name", &SceneGarment::name, "The garment's cloth name.")
        .def_readonly("pattern", &SceneGarment::pattern,
                      "Its pattern file found beside the scene, else the reference as written "
                      "(a shipped example's name).")
        .def_property_readonly(
            "options", [](const SceneGarment& garment) { return to_python(garment.options); },
            "A new dict of the sewing options the entry gives (material, body, spacing, "
            "sew_frames, hold_frames, thickness, clearance), as written.");

    py::class_<ResolvedScene>(loader, "ResolvedScene",
                              "What load_resolved built, and what of the file it did not read.")
        .def_readonly("fabrics", &ResolvedScene::fabrics,
                      "A new list of the fabrics, in file order.")
        .def_readonly("gravity", &ResolvedScene::gravity,
                      "The gravity force added to the world (the scene's gravity).")
        .def_readonly("sets_thickness", &ResolvedScene::sets_thickness,
                      "Whether the scene's physics, or the physics preset it names, gives a "
                      "collision thickness.")
        .def_property_readonly(
            "sections",
            [](const ResolvedScene& scene) {
                py::typing::Dict<py::str, py::object> out;
                for (const auto& [key, value] : scene.sections) {
                    out[py::str(key)] = to_python(value);
                }
                return out;
            },
            "A new dict of the top-level entries the engine does not read (a front end's own "
            "section, such as \"velmar\"), as the file wrote them: objects as dicts in file "
            "order, NaN and infinities as floats.")
        .def_property_readonly(
            "groups", [](const ResolvedScene& scene) { return scene.velmar.groups; },
            "A new list of the \"velmar\" section's groups (SceneGroup), checked against the "
            "cloths built, in file order.")
        .def_property_readonly(
            "bodies", [](const ResolvedScene& scene) { return scene.velmar.bodies; },
            "A new list of the \"velmar\" section's bodies (SceneBody), their sources found, "
            "in file order.")
        .def_property_readonly(
            "garments", [](const ResolvedScene& scene) { return scene.velmar.garments; },
            "A new list of the \"velmar\" section's garments (SceneGarment), in file order.")
        .def("links", &links_of, "cloths"_a, "colliders"_a,
             "The pins, seams, attachments and animations of the \"velmar\" section "
             "(SectionLinks), read against `cloths`, a list of (name, global particle "
             "indices, grid rows, grid cols (0, 0 for no grid), [(group name, local "
             "indices)]), and the names of `colliders`; ValueError naming the entry that "
             "does not fit.");
}

void bind_state_records(py::class_<StateSerializer>& serializer) {
    py::class_<StateColliderRecord>(serializer, "ColliderRecord",
                                    "One collider record of a state file (read-only).")
        .def_property_readonly(
            "name",
            [](const StateColliderRecord& record) { return lenient_text(record.name, "replace"); },
            "The collider's name; bytes that are not UTF-8 read as U+FFFD.")
        .def_readonly("type", &StateColliderRecord::type,
                      "sphere, plane, capsule or mesh; \"type N\" for a code this engine does not "
                      "know.")
        .def_property_readonly(
            "position", [](const StateColliderRecord& record) { return to_array(record.position); },
            "Its position (3,) in metres when the state was saved.")
        .def_readonly("friction", &StateColliderRecord::friction, "Its friction.");

    py::class_<StateFileInfo>(serializer, "StateFileInfo",
                              "What a state file says about itself (read-only).")
        .def_readonly("version", &StateFileInfo::version, "Format version byte (2 today).")
        .def_readonly("frame", &StateFileInfo::frame, "The solver's frame counter at saving.")
        .def_readonly("timestamp", &StateFileInfo::timestamp, "Simulated time in seconds.")
        .def_readonly("particle_count", &StateFileInfo::particle_count,
                      "Number of particle records, as the header says.")
        .def_readonly("size", &StateFileInfo::size, "The file's size in bytes.")
        .def_property_readonly(
            "checksum",
            [](const StateFileInfo& info) { return std::string(checksum_text(info.checksum)); },
            "\"ok\", \"wrong\" (the file is damaged) or \"not checked\" (larger than the limit "
            "given).")
        .def_readonly("complete", &StateFileInfo::complete,
                      "False when the file ends before its constraint count; the records below "
                      "are then empty.")
        .def_property_readonly(
            "gravity", [](const StateFileInfo& info) { return to_array(info.gravity); },
            "Gravity (3,) in m/s^2.")
        .def_property_readonly(
            "wind", [](const StateFileInfo& info) { return to_array(info.wind); },
            "Wind (3,) in m/s.")
        .def_readonly("air_density", &StateFileInfo::air_density, "Air density in kg/m^3.")
        .def_readonly("thickness", &StateFileInfo::thickness, "Collision thickness in metres.")
        .def_readonly("colliders", &StateFileInfo::colliders,
                      "A new list of the collider records, in file order.")
        .def_readonly("constraint_count", &StateFileInfo::constraint_count,
                      "Number of constraint multipliers.");
}

void register_invalid_scene(py::class_<SceneLoader>& loader) {
    invalid_scene_type = PyErr_NewExceptionWithDoc(
        "_velmar_core.InvalidScene",
        "A file load_resolved cannot read as a scene: too large, not JSON, nested too deeply, "
        "NaN or infinities in an entry the engine reads, no \"type\" of \"scene\", or "
        "\"fabrics\" that are not a list of objects. The message says why, without the path.",
        PyExc_ValueError, nullptr);
    if (!invalid_scene_type) throw py::error_already_set();
    py::handle type(invalid_scene_type);
    type.attr("__qualname__") = "SceneLoader.InvalidScene";
    loader.attr("InvalidScene") = type;
    py::register_local_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const InvalidSceneFile& error) {
            // The parser quotes the bytes it stopped at, which need not be UTF-8.
            PyErr_SetObject(invalid_scene_type,
                            lenient_text(error.what(), "backslashreplace").ptr());
        } catch (const MissingSceneFiles& error) {
            PyErr_SetObject(PyExc_FileNotFoundError,
                            lenient_text(error.what(), "backslashreplace").ptr());
        }
    });
}

}  // namespace

void bind_scene_runs(py::module_& m) {
    auto loader = py::reinterpret_borrow<py::class_<SceneLoader>>(m.attr("SceneLoader"));
    register_invalid_scene(loader);
    bind_scene_records(loader);
    loader
        .def_static(
            "load_resolved",
            [](const std::string& filepath, Solver& solver, World& world,
               std::vector<std::string> material_folders, bool air_in_still_air,
               std::size_t max_particles, std::uint64_t max_bytes, std::size_t max_sequence_files) {
                SceneLoader::RunOptions options;
                options.max_sequence_files = max_sequence_files;
                options.material_folders = std::move(material_folders);
                options.air_in_still_air = air_in_still_air;
                options.max_particles = max_particles;
                options.max_bytes = max_bytes;
                return SceneLoader::load_resolved(filepath, solver, world, options);
            },
            "filepath"_a, py::arg("solver").none(false), py::arg("world").none(false),
            py::kw_only(), "material_folders"_a = std::vector<std::string>{},
            "air_in_still_air"_a = false, "max_particles"_a = SceneLoader::kDefaultMaxParticles,
            "max_bytes"_a = SceneLoader::kDefaultMaxSceneBytes,
            "max_sequence_files"_a = SceneLoader::RunOptions{}.max_sequence_files,
            "Load a scene to run it, reading the file once: its files are found as "
            "resolve_file and resolve_material find them (material_folders: where shipped "
            "presets lie), gravity and, with wind or air_in_still_air, an air force per cloth "
            "are added to the world, and what the engine does not read comes back in "
            "sections; of the \"velmar\" section, the groups come back checked against the "
            "cloths built and the bodies with their files found (a pattern matching at most "
            "max_sequence_files files in the scene's folder), the rest checked for its shape. "
            "InvalidScene when the file is no scene; ValueError, naming the fabric, "
            "when its fabrics would hold more than max_particles particles (counted before "
            "anything is built); entries the build refuses fail as in load_scene.")
        .def_static(
            "read_document",
            [](const std::string& filepath, std::uint64_t max_bytes) {
                return to_python(SceneLoader::read_document(filepath, max_bytes));
            },
            "filepath"_a, py::kw_only(), "max_bytes"_a = SceneLoader::kDefaultMaxSceneBytes,
            "The whole scene file as Python values (dicts, lists, numbers, str, None), read as "
            "load_resolved reads it: for tools that write scenes from a scene. RuntimeError "
            "when it cannot be read as a regular file, InvalidScene when it is no document.")
        .def_static("resolve_file", &SceneLoader::resolve_file, "reference"_a, "scene_folder"_a,
                    "The file a scene's reference names: in scene_folder, then from the "
                    "working folder, the first that exists and is no folder, as its canonical "
                    "path; the reference unchanged when there is none.")
        .def_static("resolve_material", &SceneLoader::resolve_material, "reference"_a,
                    "scene_folder"_a, "material_folders"_a,
                    "A material reference as resolve_file finds it, then by file name (with or "
                    "without .json) in material_folders; None names the default material "
                    "preset.")
        .def_static("matching_files", &matching_files, "pattern"_a, py::kw_only(),
                    "within"_a = std::nullopt,
                    "max_files"_a = SceneLoader::RunOptions{}.max_sequence_files,
                    "The files a pattern names, sorted: * any run of characters, ? one, [...] "
                    "and [!...] one of a set or not, # one digit, in the file name only (one "
                    "folder is read, never a walk of the disk), that folder inside `within` "
                    "when given. ValueError for wildcards in a folder, a folder outside "
                    "`within` or more than max_files matches; FileNotFoundError when none "
                    "match.");

    auto serializer =
        py::reinterpret_borrow<py::class_<StateSerializer>>(m.attr("StateSerializer"));
    bind_state_records(serializer);
    serializer
        .def_static("read_state_info", &StateSerializer::read_state_info, "path"_a, py::kw_only(),
                    "checksum_limit"_a = kDefaultChecksumLimit,
                    "Everything a state file says about itself: its header, whether its "
                    "checksum holds (checked as load checks it, for files of at most "
                    "checksum_limit bytes), its world and collider records and constraint "
                    "count. The file is read a piece at a time. RuntimeError when it cannot be "
                    "opened as a regular file, ValueError when it does not start as a state "
                    "file or is shorter than the header.")
        .def_static(
            "magic", [] { return py::bytes(StateSerializer::magic()); },
            "The bytes every state file starts with.");
}

}  // namespace velmar_bind
