/*
 * Holds the scene as three lists of shared pointers, appended to by the add methods and read
 * elsewhere through the getters. A collider's position in its list is the index that move_collider
 * takes, so the order of adding matters to callers.
 */
#include "engine/world.h"

#include "cloth/cloth.h"
#include "collision/capsule_collider.h"
#include "collision/plane_collider.h"
#include "collision/sphere_collider.h"
#include "forces/force.h"

namespace Brova {

void World::add_cloth(std::shared_ptr<Cloth> cloth) {
    cloths_.push_back(std::move(cloth));
}

void World::add_collider(std::shared_ptr<Collider> collider) {
    colliders_.push_back(std::move(collider));
}

void World::add_force(std::shared_ptr<Force> force) {
    forces_.push_back(std::move(force));
}

// Matches by address, not by value, and takes out the first match only: a force added twice needs
// two calls. Returning straight after erase matters, as erase invalidates the iterator.
bool World::remove_force(const Force& force) {
    for (auto it = forces_.begin(); it != forces_.end(); ++it) {
        if (it->get() == &force) {
            forces_.erase(it);
            return true;
        }
    }
    return false;
}

// Gravity, wind, air density and thickness keep their values.
void World::clear() {
    cloths_.clear();
    colliders_.clear();
    forces_.clear();
}

void World::add_plane_collider(const Vector3d& position, const Vector3d& normal, double friction,
                               const std::string& name) {
    auto collider = std::make_shared<PlaneCollider>(position, normal, friction);
    // Named before the push, because std::move leaves this pointer null.
    collider->set_name(name);
    colliders_.push_back(std::move(collider));
}

void World::add_sphere_collider(const Vector3d& center, double radius, double friction,
                                const std::string& name) {
    auto collider = std::make_shared<SphereCollider>(center, radius, friction);
    collider->set_name(name);
    colliders_.push_back(std::move(collider));
}

void World::add_capsule_collider(const Vector3d& start, const Vector3d& end, double radius,
                                 double friction, const std::string& name) {
    auto collider = std::make_shared<CapsuleCollider>(radius, start, end, friction);
    collider->set_name(name);
    colliders_.push_back(std::move(collider));
}

void World::move_collider(std::uint64_t index, const Vector3d& new_position,
                          const Quaternion& new_rotation) {
    // The index is unsigned, so this one test covers both ends: with 3 colliders, 0 to 2 pass and
    // 3 returns.
    if (index >= colliders_.size()) return;
    colliders_[index]->move(new_position, new_rotation);
}

}  // namespace Brova
