#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "math/math_types.h"

namespace Brova {

// Forward declarations are enough because shared_ptr can hold an incomplete type; code that calls
// into these objects must include their headers.
class Cloth;
class Collider;
class Force;

// The scene container the solver steps against: cloths, colliders, forces and the
// environment settings. It simulates nothing itself.
class World {
public:
    World() = default;

    void add_cloth(std::shared_ptr<Cloth> cloth);
    void add_collider(std::shared_ptr<Collider> collider);
    void add_force(std::shared_ptr<Force> force);
    // Takes `force` out of the world, the other forces keeping their order; false when the
    // world does not hold it.
    bool remove_force(const Force& force);
    void clear();

    void add_plane_collider(const Vector3d& position, const Vector3d& normal, double friction,
                            const std::string& name);
    void add_sphere_collider(const Vector3d& center, double radius, double friction,
                             const std::string& name);
    void add_capsule_collider(const Vector3d& start, const Vector3d& end, double radius,
                              double friction, const std::string& name);
    // Does nothing when index is past the last collider.
    void move_collider(std::uint64_t index, const Vector3d& new_position,
                       const Quaternion& new_rotation);

    void set_gravity(const Vector3d& g) { gravity_ = g; }
    const Vector3d& get_gravity() const { return gravity_; }
    void set_wind(const Vector3d& w) { wind_ = w; }
    const Vector3d& get_wind() const { return wind_; }
    void set_air_density(double d) { air_density_ = d; }
    double get_air_density() const { return air_density_; }
    void set_thickness(double t) { thickness_ = t; }
    double get_thickness() const { return thickness_; }

    // The references show later additions, but adding while iterating over one is unsafe, since
    // push_back may reallocate the vector.
    const std::vector<std::shared_ptr<Cloth>>& get_cloths() const { return cloths_; }
    const std::vector<std::shared_ptr<Collider>>& get_colliders() const { return colliders_; }
    const std::vector<std::shared_ptr<Force>>& get_forces() const { return forces_; }

private:
    std::vector<std::shared_ptr<Cloth>> cloths_;
    std::vector<std::shared_ptr<Collider>> colliders_;
    std::vector<std::shared_ptr<Force>> forces_;
    // The default pulls along negative y, so y is up.
    Vector3d gravity_{0.0, -9.81, 0.0};
    // Still air until a script or preset says otherwise.
    Vector3d wind_ = Vector3d::Zero();
    double air_density_ = 0.1;
    double thickness_ = 0.02;
};

}  // namespace Brova
