#pragma once

#include <cstdint>
#include <vector>

#include "math/particle.h"

namespace Brova {

// Base of every XPBD constraint: an accumulated multiplier and a compliance.
// alpha~ = compliance / h^2; a projection computes dLambda = (-C - alpha~ lambda) / (sum w|grad
// C|^2
// + alpha~) and moves each particle by w dLambda grad C.
class Constraint {
public:
    // What the constraint set solves it as: kinds with a typed row (distance, bending) are
    // solved from plain arrays, every other kind through solve(), one after another.
    enum class Kind : std::uint8_t { kDistance, kBending, kSolved };

    explicit Constraint(double compliance) : compliance_(compliance) {}
    virtual ~Constraint() = default;
    // The multiplier may live outside the object (see bind_multiplier): never copied.
    Constraint(const Constraint&) = delete;
    Constraint& operator=(const Constraint&) = delete;

    // Kinds solved from a typed row never are through their objects: nothing to do here.
    virtual void solve(ParticleSpan particles, double h) {
        (void)particles;
        (void)h;
    }
    virtual Kind kind() const { return Kind::kSolved; }
    void reset_lambda() { *multiplier_ = 0.0; }
    double get_lambda() const { return *multiplier_; }
    void set_lambda(double value) { *multiplier_ = value; }
    double get_compliance() const { return compliance_; }
    // The particles this constraint writes; used to colour the main list.
    virtual std::vector<int> particle_ids() const = 0;

    // A constraint solved from a typed row keeps its multiplier in the row: the object becomes
    // a view of it (its value carried over), until unbound, when it takes the value back.
    void bind_multiplier(double* slot) {
        *slot = *multiplier_;
        multiplier_ = slot;
    }
    void unbind_multiplier() {
        own_multiplier_ = *multiplier_;
        multiplier_ = &own_multiplier_;
    }

protected:
    double& lambda() { return *multiplier_; }
    double compliance_ = 0.0;

private:
    double own_multiplier_ = 0.0;
    double* multiplier_ = &own_multiplier_;
};

}  // namespace Brova
