// Bindings of the file and utility classes.

#include <string>
#include <vector>

#include "cloth/cloth.h"
#include "core/solver.h"
#include "io/obj_exporter.h"
#include "io/obj_loader.h"
#include "python/bindings.h"
#include "python/conversions.h"

namespace velmar_bind {

using namespace Brova;
using namespace pybind11::literals;

void bind_io_records(py::module_& /*m*/) {
    // FabricInfo, ColliderInfo, SceneHeader, StateInfo are registered here.
}

void bind_io_classes(py::module_& m) {
    py::class_<OBJLoader>(m, "OBJLoader", "Reads triangulated OBJ meshes.")
        .def_static(
            "load",
            [](const std::string& path) {
                std::vector<Vector3d> positions;
                std::vector<int> indices;
                const bool ok = OBJLoader::load(path, positions, indices);
                return py::make_tuple(ok, positions, indices);
            },
            "path"_a, "Returns (success, positions, indices).");

    // ConfigLoader, SceneLoader, SceneExporter, StateSerializer, Logger, AlembicExporter
    // are registered here, in this order.

    py::class_<OBJExporter>(m, "OBJExporter", "Writes one cloth's current shape as OBJ text.")
        .def(py::init<>())
        .def_static("export_obj", &OBJExporter::export_obj, "filename"_a, "cloth"_a, "solver"_a,
                    "Exports a specific cloth instance to an OBJ file");
}

}  // namespace velmar_bind
