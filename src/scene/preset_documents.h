#pragma once

// Readers and writers of preset documents already in memory, shared by ConfigLoader and the
// scene files, whose "material" and "physics" entries are preset documents inline.

#include "io/json_io.h"

namespace Brova {

struct ClothMaterial;
class Solver;
class World;

namespace preset_documents {

void read_material(const json_io::Json& document, ClothMaterial& material);
// The fabric model's values of a material document's optional "fabric" object.
void read_fabric_values(const json_io::Json& document, ClothMaterial& material);
void read_physics(const json_io::Json& document, Solver& solver, World& world);
// "density" and the "compliance" object only; the caller adds any envelope keys.
json_io::Json material_values(const ClothMaterial& material);
// "substeps", "iterations", "gravity", "collision" and "environment" only.
json_io::Json physics_values(const Solver& solver, const World& world);

}  // namespace preset_documents
}  // namespace Brova
