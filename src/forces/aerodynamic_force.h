#pragma once

#include <cstddef>
#include <vector>

#include "forces/force.h"
#include "math/math_types.h"
#include "math/triangle.h"

namespace Brova {

struct Particle;

// Per-face drag against a gusting wind, along each face normal.
class AerodynamicForce final : public Force {
public:
    AerodynamicForce(std::vector<AeroFace> faces, const Vector3d& wind_velocity, double air_density)
        : faces_(std::move(faces)), wind_velocity_(wind_velocity), air_density_(air_density) {}
    // Throws std::out_of_range, before any change, when a face names no particle of solver.
    // Three phases: the clock (and, once, the faces of each particle), the faces' forces, then
    // each particle's sum of its faces'.
    int phases() const override { return 3; }
    void apply(int phase, ParticleSpan particles, double h, int part, int parts) override;

    // 0.5 sin(5 t) + 1.5: the wind swings between 1x and 2x its base speed.
    static double gust_factor(double t);
    // Drag on one face moving at `velocity` relative to the air, along the face normal;
    // zero for slow or degenerate faces.
    static Vector3d face_force(const Vector3d& xa, const Vector3d& xb, const Vector3d& xc,
                               const Vector3d& velocity, double air_density);

    // A new wind and air density from the next substep on; the gust keeps its clock, so a
    // change of wind does not restart its swing.
    void set_air(const Vector3d& wind_velocity, double air_density) {
        wind_velocity_ = wind_velocity;
        air_density_ = air_density;
    }

    const std::vector<AeroFace>& get_faces() const { return faces_; }
    const Vector3d& get_wind_velocity() const { return wind_velocity_; }
    double get_air_density() const { return air_density_; }
    double get_elapsed_time() const { return elapsed_time_; }

private:
    void validate(std::size_t particle_count) const override;
    // Lists, per particle, the faces it belongs to in ascending face order; done once, as
    // the faces never change.
    void build_incidence();
    void compute_face_forces(const Particle* particles, const Vector3d& wind, double h, int part,
                             int parts);
    void gather_face_forces(Particle* particles, int part, int parts) const;
    enum Phase { kAdvance, kFaces, kGather };

    std::vector<AeroFace> faces_;
    Vector3d wind_velocity_;
    double air_density_;
    double elapsed_time_ = 0.0;

    // Scratch kept between frames: each face's share of its drag for the current substep,
    // and the faces of particle i at incident_faces_[incidence_start_[i] .. [i + 1]).
    std::vector<Vector3d> face_forces_;
    std::vector<std::size_t> incidence_start_;
    std::vector<std::int32_t> incident_faces_;
};

}  // namespace Brova
