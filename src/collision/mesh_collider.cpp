#include "collision/mesh_collider.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Brova {

namespace {

// Closer to the surface than this there is no usable direction; the face normal is used.
constexpr double kMinSurfaceDistance = 1e-6;
// Steps shorter than this give no usable velocity (as for rigid motion).
constexpr double kMinMotionStep = 1e-6;
// A path meeting a triangle's plane this little outside it still counts as crossing it: a
// path through a shared edge or vertex must not slip between the triangles around it.
constexpr double kInsideTolerance = 1e-9;
// Bisection steps for a crossing time: the interval shrinks below 1e-15 of the substep.
constexpr int kRootSteps = 52;

void check_triangle_indices(const std::vector<std::array<int, 3>>& triangles,
                            std::size_t vertex_count) {
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        for (int corner : triangles[t]) {
            if (corner < 0 || static_cast<std::size_t>(corner) >= vertex_count) {
                throw std::out_of_range("triangle " + std::to_string(t) + " names vertex " +
                                        std::to_string(corner) + ", out of range for " +
                                        std::to_string(vertex_count) + " vertices");
            }
        }
    }
}

// Barycentric weights of p, a point of the plane of abc (Ericson 3.4); false for a triangle
// without area.
bool barycentric(const Vector3d& p, const Vector3d& a, const Vector3d& b, const Vector3d& c,
                 Vector3d& w) {
    const Vector3d v0 = b - a;
    const Vector3d v1 = c - a;
    const Vector3d v2 = p - a;
    const double d00 = v0.dot(v0);
    const double d01 = v0.dot(v1);
    const double d11 = v1.dot(v1);
    const double d20 = v2.dot(v0);
    const double d21 = v2.dot(v1);
    const double denom = d00 * d11 - d01 * d01;
    if (!(denom > 0.0)) return false;
    const double v = (d11 * d20 - d01 * d21) / denom;
    const double u = (d00 * d21 - d01 * d20) / denom;
    w = Vector3d(1.0 - v - u, v, u);
    return true;
}

Vector3d unit_normal(const Vector3d& a, const Vector3d& b, const Vector3d& c) {
    Vector3d n = (b - a).cross(c - a);
    const double length = n.norm();
    if (length > 0.0) n /= length;
    return n;
}

// The sweep of one point against one triangle, every point moving in a straight line over the
// substep: x from x0 to x1, the corners from a0, b0, c0 to a1, b1, c1. The point is in the
// triangle's plane where f(t) = (x - a) . ((b - a) x (c - a)) vanishes, a cubic in t.
struct Sweep {
    Vector3d x0, dx, a0, da, b0, db, c0, dc;

    double f(double t) const {
        const Vector3d a = a0 + t * da;
        return (x0 + t * dx - a).dot((b0 + t * db - a).cross(c0 + t * dc - a));
    }

    // The earliest time in (0, 1] at which the point passes through the triangle, with its
    // weights there; false if it does not. The start must be off the plane: its side is what
    // the crossing leaves.
    bool earliest(double& when, Vector3d& weights) const {
        const double f0 = f(0.0);
        if (f0 == 0.0 || !std::isfinite(f0)) return false;
        // f's coefficients give its turning points; between them f is monotone and has at
        // most one root, found by bisection.
        const Vector3d p0 = x0 - a0, dp = dx - da;
        const Vector3d e0 = b0 - a0, de = db - da, g0 = c0 - a0, dg = dc - da;
        const Vector3d n0 = e0.cross(g0), n1 = e0.cross(dg) + de.cross(g0), n2 = de.cross(dg);
        const double k1 = p0.dot(n1) + dp.dot(n0);
        const double k2 = p0.dot(n2) + dp.dot(n1);
        const double k3 = dp.dot(n2);
        double cuts[4] = {0.0, 1.0, 1.0, 1.0};
        int count = 1;
        // f'(t) = 3 k3 t^2 + 2 k2 t + k1
        const double qa = 3.0 * k3, qb = 2.0 * k2, qc = k1;
        if (qa != 0.0) {
            const double disc = qb * qb - 4.0 * qa * qc;
            if (disc >= 0.0) {
                const double s = std::sqrt(disc);
                double r1 = (-qb - s) / (2.0 * qa), r2 = (-qb + s) / (2.0 * qa);
                if (r1 > r2) std::swap(r1, r2);
                if (r1 > 0.0 && r1 < 1.0) cuts[count++] = r1;
                if (r2 > 0.0 && r2 < 1.0 && r2 != r1) cuts[count++] = r2;
            }
        } else if (qb != 0.0) {
            const double r = -qc / qb;
            if (r > 0.0 && r < 1.0) cuts[count++] = r;
        }
        cuts[count++] = 1.0;
        double lo_value = f0;
        for (int i = 0; i + 1 < count; ++i) {
            double lo = cuts[i], hi = cuts[i + 1];
            const double hi_value = f(hi);
            const bool crosses = (lo_value > 0.0) != (hi_value > 0.0) || hi_value == 0.0;
            if (crosses) {
                const bool rising = hi_value >= lo_value;
                for (int step = 0; step < kRootSteps; ++step) {
                    const double mid = 0.5 * (lo + hi);
                    if ((f(mid) < 0.0) == rising) {
                        lo = mid;
                    } else {
                        hi = mid;
                    }
                }
                // The later end: the point has reached the plane there.
                if (inside(hi, weights)) {
                    when = hi;
                    return true;
                }
            }
            lo_value = hi_value;
        }
        return false;
    }

    bool inside(double t, Vector3d& weights) const {
        const Vector3d x = x0 + t * dx;
        if (!barycentric(x, a0 + t * da, b0 + t * db, c0 + t * dc, weights)) return false;
        return weights.minCoeff() >= -kInsideTolerance;
    }
};

}  // namespace

MeshCollider::MeshCollider(const std::vector<Vector3d>& vertices,
                           const std::vector<std::array<int, 3>>& triangles, double friction)
    : Collider(friction),
      local_vertices_(vertices),
      world_vertices_(vertices),
      triangles_(triangles) {
    check_triangle_indices(triangles_, local_vertices_.size());
    bvh_.build(world_vertices_, triangles_);
}

bool MeshCollider::touch(const Vector3d& p, const std::vector<Vector3d>& vertices, double thickness,
                         Vector3d& pushed, Vector3d& n, int& nearest) const {
    nearest = bvh_.nearest(vertices, p);
    if (nearest < 0) return false;
    const auto& t = bvh_.triangles()[nearest];
    const Vector3d& a = vertices[t[0]];
    const Vector3d& b = vertices[t[1]];
    const Vector3d& c = vertices[t[2]];
    const Vector3d cp = closest_point_on_triangle(p, a, b, c);
    const double dist = (p - cp).norm();
    // Unsigned distance: a particle that passed through is pushed out where it now is.
    if (!(dist <= thickness)) return false;
    if (dist > kMinSurfaceDistance) {
        n = (p - cp) / dist;
    } else {
        n = (b - a).cross(c - a);
        const double length = n.norm();
        if (length > 0.0) n /= length;
    }
    pushed = cp + n * thickness;
    return true;
}

Vector3d MeshCollider::surface_velocity(const std::array<int, 3>& t, const Vector3d& w) const {
    return w[0] * velocities_[t[0]] + w[1] * velocities_[t[1]] + w[2] * velocities_[t[2]];
}

void MeshCollider::push_deformed(Particle& particle, const Vector3d& pushed, const Vector3d& normal,
                                 const std::array<int, 3>& t, const Vector3d& w, double dt) const {
    ColliderMotion motion;
    motion.linear = surface_velocity(t, w);
    // The surface's own motion at the contact point: friction is relative to it.
    if (coulomb_) {
        const Vector3d step = vertices_moving_ ? Vector3d(motion.linear * dt) : Vector3d::Zero();
        apply_coulomb_friction(particle, particle.position, pushed, normal, step,
                               get_static_friction(), friction_);
        return;
    }
    particle.position = pushed;
    apply_contact_friction(particle, pushed, normal, pushed, motion, vertices_moving_, friction_,
                           dt);
}

void MeshCollider::resolve(ParticleSpan particles, double dt, double thickness) {
    if (!swept_) {
        resolve_particles(particles, dt, [&](const Vector3d& p, Vector3d& pushed, Vector3d& n) {
            int nearest = -1;
            return touch(p, world_vertices_, thickness, pushed, n, nearest);
        });
        return;
    }
    Vector3d pushed, normal, w;
    for (Particle& p : particles) {
        int nearest = -1;
        if (!touch(p.position, substep_end_, thickness, pushed, normal, nearest)) continue;
        const auto& t = bvh_.triangles()[nearest];
        const Vector3d cp = pushed - normal * thickness;
        if (!barycentric(cp, substep_end_[t[0]], substep_end_[t[1]], substep_end_[t[2]], w)) {
            w = Vector3d::Constant(1.0 / 3.0);
        }
        push_deformed(p, pushed, normal, t, w, dt);
    }
}

void MeshCollider::resolve_swept(ParticleSpan particles, const Vector3d* starts, double dt,
                                 double thickness) {
    // A deforming update tests the world paths against the vertices' own sweep; a rigid one
    // takes both ends of each path into the current geometry, where the mesh stands still.
    const std::vector<Vector3d>& from = swept_ ? substep_start_ : world_vertices_;
    const std::vector<Vector3d>& to = swept_ ? substep_end_ : world_vertices_;
    const SweepPose& start = start_pose();
    const SweepPose& pose = substep_pose();
    const double reach = std::max(thickness, kSurfaceGap);
    const double level = entry_depth(thickness);
    const auto& tree_triangles = bvh_.triangles();
    // Moves the particle to `pushed` (contact geometry) off the triangle at position k of the
    // tree, at weights w, and rubs it against the surface there.
    const auto place = [&](Particle& p, const Vector3d& pushed, const Vector3d& normal, int k,
                           const Vector3d& w) {
        if (swept_) {
            push_deformed(p, pushed, normal, tree_triangles[k], w, dt);
        } else {
            push_out(p, pose.from_current(pushed), pose.direction_from_current(normal), dt);
        }
    };
    const auto weights_at = [&](const Vector3d& point, int k) {
        const auto& t = tree_triangles[k];
        Vector3d w;
        if (!barycentric(point, to[t[0]], to[t[1]], to[t[2]], w)) w = Vector3d::Constant(1.0 / 3.0);
        return w;
    };
    const auto above = [&](const Vector3d& q) {
        const int k = bvh_.nearest(to, q);
        if (k < 0) return std::numeric_limits<double>::infinity();
        const auto& t = tree_triangles[k];
        return (q - closest_point_on_triangle(q, to[t[0]], to[t[1]], to[t[2]])).norm() - level;
    };
    for (std::size_t i = 0; i < particles.size(); ++i) {
        Particle& p = particles[i];
        Sweep sweep;
        sweep.x0 = swept_ ? starts[i] : start.to_current(starts[i]);
        const Vector3d x1 = swept_ ? p.position : pose.to_current(p.position);
        sweep.dx = x1 - sweep.x0;
        Vector3d pushed, normal;
        int nearest = -1;
        if (thickness > 0.0) {
            // A path that got halfway into the thickness is stopped where it did, the way
            // it came; measured against the end geometry, from the start carried along with
            // the surface near it.
            Vector3d a = sweep.x0;
            if (swept_ && vertices_moving_) {
                const int k = bvh_.nearest(from, a);
                if (k >= 0) {
                    const auto& t = tree_triangles[k];
                    Vector3d w;
                    const Vector3d cp =
                        closest_point_on_triangle(a, from[t[0]], from[t[1]], from[t[2]]);
                    if (barycentric(cp, from[t[0]], from[t[1]], from[t[2]], w)) {
                        a += w[0] * (to[t[0]] - from[t[0]]) + w[1] * (to[t[1]] - from[t[1]]) +
                             w[2] * (to[t[2]] - from[t[2]]);
                    }
                }
            }
            Vector3d entry;
            if (first_entry(a, x1, above, entry) &&
                touch(entry, to, thickness, pushed, normal, nearest)) {
                place(p, pushed, normal, nearest, weights_at(pushed - normal * thickness, nearest));
                continue;
            }
        }
        // The surface itself: the earliest triangle the path passed through.
        double first = 2.0;
        int hit = -1;
        Vector3d hit_weights = Vector3d::Zero();
        double side = 0.0;
        bvh_.overlapping(sweep.x0.cwiseMin(x1), sweep.x0.cwiseMax(x1), [&](int k) {
            const auto& t = tree_triangles[k];
            sweep.a0 = from[t[0]];
            sweep.b0 = from[t[1]];
            sweep.c0 = from[t[2]];
            sweep.da = to[t[0]] - sweep.a0;
            sweep.db = to[t[1]] - sweep.b0;
            sweep.dc = to[t[2]] - sweep.c0;
            double when = 0.0;
            Vector3d w;
            // Ties go to the first triangle met, so the result does not depend on timing.
            if (sweep.earliest(when, w) && when < first) {
                first = when;
                hit = k;
                hit_weights = w;
                side = sweep.f(0.0) > 0.0 ? 1.0 : -1.0;
            }
        });
        if (hit >= 0) {
            // Back to the side it came from, off the triangle where it now stands.
            const auto& t = tree_triangles[hit];
            const Vector3d& a = to[t[0]];
            const Vector3d& b = to[t[1]];
            const Vector3d& c = to[t[2]];
            normal = side * unit_normal(a, b, c);
            pushed = hit_weights[0] * a + hit_weights[1] * b + hit_weights[2] * c + normal * reach;
            place(p, pushed, normal, hit, hit_weights);
            continue;
        }
        if (!touch(x1, to, thickness, pushed, normal, nearest)) continue;
        place(p, pushed, normal, nearest, weights_at(pushed - normal * thickness, nearest));
    }
}

void MeshCollider::move(const Vector3d& new_position, const Quaternion& new_rotation) {
    Collider::move(new_position, new_rotation);
    // The rotation is the absolute orientation of the local vertices.
    for (std::size_t i = 0; i < local_vertices_.size(); ++i) {
        world_vertices_[i] = new_position + rotate(new_rotation, local_vertices_[i]);
    }
    bvh_.build(world_vertices_, triangles_);
}

void MeshCollider::set_vertices(const std::vector<Vector3d>& vertices, bool sweep) {
    if (vertices.size() != local_vertices_.size()) {
        throw std::invalid_argument("the mesh collider has " +
                                    std::to_string(local_vertices_.size()) + " vertices, got " +
                                    std::to_string(vertices.size()));
    }
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (!vertices[i].allFinite()) {
            throw std::invalid_argument("vertex " + std::to_string(i) + " is not finite");
        }
    }
    if (!deformable_) {
        // The sweep starts where the last update left the mesh: at the previous placement.
        previous_world_.resize(local_vertices_.size());
        for (std::size_t i = 0; i < local_vertices_.size(); ++i) {
            previous_world_[i] = has_pending_move()
                                     ? Vector3d(get_previous_position() +
                                                rotate(get_previous_rotation(), local_vertices_[i]))
                                     : world_vertices_[i];
        }
        velocities_.assign(local_vertices_.size(), Vector3d::Zero());
        substep_start_ = previous_world_;
        substep_end_ = previous_world_;
        deformable_ = true;
    }
    local_vertices_ = vertices;
    for (std::size_t i = 0; i < local_vertices_.size(); ++i) {
        world_vertices_[i] = position_ + rotate(rotation_, local_vertices_[i]);
    }
    if (!sweep) {
        previous_world_ = world_vertices_;
        bvh_.refit(world_vertices_, world_vertices_);
    }
}

void MeshCollider::frame_begun(double frame_length) {
    deforming_ = deformable_;
    if (!deforming_) return;
    vertices_moving_ = false;
    const bool usable = frame_length > kMinMotionStep;
    for (std::size_t i = 0; i < world_vertices_.size(); ++i) {
        const Vector3d d = world_vertices_[i] - previous_world_[i];
        if (d != Vector3d::Zero()) vertices_moving_ = true;
        velocities_[i] = usable ? Vector3d(d / frame_length) : Vector3d::Zero();
    }
    if (!vertices_moving_) {
        substep_start_ = world_vertices_;
        substep_end_ = world_vertices_;
        bvh_.refit(world_vertices_, world_vertices_);
    }
}

void MeshCollider::substep_begun(double remaining, double start) {
    if (!deforming_) return;
    swept_ = true;
    if (!vertices_moving_) return;
    for (std::size_t i = 0; i < world_vertices_.size(); ++i) {
        const Vector3d d = world_vertices_[i] - previous_world_[i];
        substep_start_[i] = world_vertices_[i] - start * d;
        substep_end_[i] = world_vertices_[i] - remaining * d;
    }
    bvh_.refit(substep_start_, substep_end_);
}

void MeshCollider::frame_ended() {
    if (deformable_ && deforming_) {
        previous_world_ = world_vertices_;
        if (vertices_moving_) bvh_.refit(world_vertices_, world_vertices_);
    }
    deforming_ = false;
    vertices_moving_ = false;
    swept_ = false;
}

Vector3d MeshCollider::substep_vertex(int i) const {
    const auto k = static_cast<std::size_t>(i);
    return swept_ ? substep_end_[k] : substep_point(world_vertices_[k]);
}

Vector3d MeshCollider::substep_surface_point(const std::array<int, 3>& corners,
                                             const Vector3d& barycentric_weights,
                                             double offset) const {
    const Vector3d a = substep_vertex(corners[0]);
    const Vector3d b = substep_vertex(corners[1]);
    const Vector3d c = substep_vertex(corners[2]);
    Vector3d point =
        barycentric_weights[0] * a + barycentric_weights[1] * b + barycentric_weights[2] * c;
    if (offset != 0.0) point += offset * unit_normal(a, b, c);
    return point;
}

bool MeshCollider::nearest_surface_point(const Vector3d& p, std::array<int, 3>& corners,
                                         Vector3d& weights) const {
    const std::vector<Vector3d>& vertices = contact_vertices();
    const int nearest = bvh_.nearest(vertices, p);
    if (nearest < 0) return false;
    corners = bvh_.triangles()[nearest];
    const Vector3d& a = vertices[corners[0]];
    const Vector3d& b = vertices[corners[1]];
    const Vector3d& c = vertices[corners[2]];
    if (!barycentric(closest_point_on_triangle(p, a, b, c), a, b, c, weights)) {
        weights = Vector3d(1.0, 0.0, 0.0);
    }
    return true;
}

}  // namespace Brova
