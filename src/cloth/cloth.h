#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cloth/cloth_material.h"
#include "cloth/pin.h"
#include "math/math_types.h"
#include "math/triangle.h"

namespace Brova {

enum class ClothType : std::int32_t { GRID = 0, MESH = 1 };

// One fabric of the scene. Owns no particles: it records global indices into one solver's
// particle list, its triangles and aero faces, its material and how it was built.
class Cloth {
public:
    Cloth(std::string cloth_name, std::shared_ptr<ClothMaterial> cloth_material)
        : name(std::move(cloth_name)), material(std::move(cloth_material)) {}

    const std::string& get_name() const { return name; }
    const std::shared_ptr<ClothMaterial>& get_material() const { return material; }
    void set_material(std::shared_ptr<ClothMaterial> m) { material = std::move(m); }
    const Pin& get_pin() const { return pin; }
    void set_pin(const Pin& p) { pin = p; }
    double get_rest_volume() const { return rest_volume; }
    void set_rest_volume(double v) { rest_volume = v; }

    // Global index of grid particle (row, col); throws std::out_of_range outside the grid.
    int get_particle_id(int row, int col) const;
    // True when every undirected edge is shared by exactly two triangles.
    bool is_closed() const;

    std::string name;
    ClothType type = ClothType::MESH;
    std::string source;
    std::shared_ptr<ClothMaterial> material;
    std::vector<std::int32_t> particle_indices;
    std::vector<Triangle> triangles;
    std::vector<AeroFace> aerofaces;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    double rest_volume = std::numeric_limits<double>::infinity();
    double spacing = 0.0;
    Vector3d translation = Vector3d::Zero();
    Quaternion rotation = identity_rotation();
    Pin pin;
};

}  // namespace Brova
