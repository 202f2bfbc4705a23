#pragma once

#include <utility>

#include "engine/solver.h"

namespace velmar_bind {

// The solver's phases, as the methods bound on Solver reach them.
inline Brova::ConstraintPhase& constraints_of(Brova::Solver& s) {
    return s.constraints();
}
inline Brova::ColliderPhase& colliders_of(Brova::Solver& s) {
    return s.phases().colliders;
}
inline Brova::SelfContactPhase& self_contact_of(Brova::Solver& s) {
    return s.phases().self_contact;
}
inline Brova::ContinuousContactPhase& continuous_of(Brova::Solver& s) {
    return s.phases().continuous;
}
inline Brova::BoundedContactPhase& bounded_of(Brova::Solver& s) {
    return s.phases().bounded;
}
inline Brova::SubstepPhases& phases_of(Brova::Solver& s) {
    return s.phases();
}

// A method of the phase Get(solver) returns, bound as a method of Solver with the same
// arguments (so the signatures Python shows are the phase method's).
template <auto Get, class Phase, class R, class... Args>
auto phase_method(R (Phase::*method)(Args...)) {
    return [method](Brova::Solver& s, Args... args) -> R {
        return (Get(s).*method)(std::forward<Args>(args)...);
    };
}
template <auto Get, class Phase, class R, class... Args>
auto phase_method(R (Phase::*method)(Args...) const) {
    return [method](Brova::Solver& s, Args... args) -> R {
        return (Get(s).*method)(std::forward<Args>(args)...);
    };
}

}  // namespace velmar_bind
