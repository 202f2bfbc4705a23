#pragma once

#include <limits>

#include "constraints/constraint.h"

namespace Brova {

// Keeps two particles at a rest length (stretch and shear).
class DistanceConstraint : public Constraint {
public:
    DistanceConstraint(int p1, int p2, double rest_length, double compliance)
        : Constraint(compliance), p1_(p1), p2_(p2), rest_length_(rest_length) {}
    Kind kind() const override { return Kind::kDistance; }
    std::vector<int> particle_ids() const override { return {p1_, p2_}; }
    int p1() const { return p1_; }
    int p2() const { return p2_; }
    double rest_length() const { return rest_length_; }
    // Largest strain the fabric model lets this edge reach (infinity: none).
    double max_strain() const { return max_strain_; }
    void set_max_strain(double strain) { max_strain_ = strain; }
    // Built by the fabric model (its edges carry the model's tethers and damping).
    bool fabric() const { return fabric_; }
    void set_fabric(bool fabric) { fabric_ = fabric; }
    // The fabric's damping time, s (0: undamped).
    double damping() const { return damping_; }
    void set_damping(double tau) { damping_ = tau; }
    // False for a fabric edge whose stretch a membrane resists: the edge then only carries the
    // limit, the tethers' paths and the damping, and is never projected.
    bool solved() const { return solved_; }
    void set_solved(bool solved) { solved_ = solved; }

private:
    int p1_, p2_;
    double rest_length_;
    double max_strain_ = std::numeric_limits<double>::infinity();
    bool fabric_ = false;
    double damping_ = 0.0;
    bool solved_ = true;
};

}  // namespace Brova
