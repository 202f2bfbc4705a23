#include "constraints/constraint_set.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "constraints/bending_constraint.h"
#include "constraints/distance_constraint.h"
#include "math/xpbd.h"
#include "math/xpbd_pair.h"

namespace Brova {

namespace {
// Fixed so that the same constraint list always yields the same colour groups.
constexpr std::uint32_t kColoringSeed = 42;

template <class Row>
std::int32_t lowest_particle(const Row& r) {
    if constexpr (std::is_same_v<Row, ConstraintSet::DistanceRow>) {
        return std::min(r.p1, r.p2);
    } else {
        return std::min(std::min(r.p1, r.p2), std::min(r.p3, r.p4));
    }
}

// Row order by lowest particle (stable for equal keys): a batch then sweeps the particle
// storage once, and each thread's contiguous share of it is a compact piece of the cloth.
template <class Rows>
std::vector<std::size_t> by_lowest_particle(const Rows& rows) {
    std::vector<std::pair<std::int32_t, std::size_t>> keys(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) keys[k] = {lowest_particle(rows[k]), k};
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> order(rows.size());
    for (std::size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].second;
    return order;
}
}  // namespace

ConstraintSet::~ConstraintSet() {
    // The objects outlive nothing here, but a view must never point into freed rows.
    unbind();
}

Constraint& ConstraintSet::add(std::unique_ptr<Constraint> constraint) {
    constraints_.push_back(std::move(constraint));
    coloured_ = false;
    return *constraints_.back();
}

void ConstraintSet::clear() {
    unbind();
    constraints_.clear();
    colour_groups_.clear();
    batches_.clear();
    serial_.clear();
    membranes_.clear();
    coloured_ = false;
    fabric_rows_ = false;
}

void ConstraintSet::colour(bool greedy) {
    graph_.build(constraints_, kColoringSeed);
    colour_groups_ = greedy ? graph_.color_greedy() : graph_.color();
    coloured_ = true;
    ++colour_builds_;
    build_batches();
    membranes_.colour();
}

void ConstraintSet::build_batches() {
    unbind();
    batches_.clear();
    serial_.clear();
    fabric_rows_ = false;
    batches_.reserve(colour_groups_.size());
    for (const std::vector<int>& group : colour_groups_) {
        // Ascending constraint order walks the particles roughly in memory order.
        std::vector<int> members = group;
        std::sort(members.begin(), members.end());
        Batch batch;
        for (const int k : members) {
            Constraint* c = constraints_[k].get();
            switch (c->kind()) {
                case Constraint::Kind::kDistance: {
                    // Stitches are distance constraints of rest length 0.
                    const auto* d = static_cast<const DistanceConstraint*>(c);
                    fabric_rows_ = fabric_rows_ || d->fabric();
                    if (std::isfinite(d->max_strain())) {
                        batch.limits.push_back(
                            {d->p1(), d->p2(), d->rest_length() * (1.0 + d->max_strain())});
                    }
                    if (!d->solved()) break;
                    batch.distances.push_back({d->p1(), d->p2(), d->rest_length(), 0.0, 0.0});
                    batch.distance_setup.push_back({c});
                    break;
                }
                case Constraint::Kind::kBending: {
                    const auto* b = static_cast<const BendingConstraint*>(c);
                    batch.bendings.push_back(
                        {b->p1(), b->p2(), b->p3(), b->p4(), b->rest_angle(), 0.0, 0.0});
                    batch.bending_setup.push_back({c});
                    break;
                }
                case Constraint::Kind::kSolved:
                    serial_.push_back(c);
                    break;
            }
        }
        if (!batch.distances.empty() || !batch.bendings.empty() || !batch.limits.empty()) {
            batches_.push_back(std::move(batch));
        }
    }
    bind();
    reorder([](std::size_t, const auto& rows) { return by_lowest_particle(rows); },
            [](std::size_t, const auto& rows) { return by_lowest_particle(rows); });
}

void ConstraintSet::unbind() {
    for (Batch& batch : batches_) {
        for (const RowSetup& s : batch.distance_setup) s.owner->unbind_multiplier();
        for (const RowSetup& s : batch.bending_setup) s.owner->unbind_multiplier();
    }
}

void ConstraintSet::bind() {
    for (Batch& batch : batches_) {
        for (std::size_t k = 0; k < batch.distances.size(); ++k) {
            batch.distance_setup[k].owner->bind_multiplier(&batch.distances[k].lambda);
        }
        for (std::size_t k = 0; k < batch.bendings.size(); ++k) {
            batch.bending_setup[k].owner->bind_multiplier(&batch.bendings[k].lambda);
        }
    }
}

void ConstraintSet::set_step(double h) {
    for (Batch& batch : batches_) {
        for (std::size_t k = 0; k < batch.distances.size(); ++k) {
            batch.distances[k].alpha =
                xpbd::step_compliance(batch.distance_setup[k].owner->get_compliance(), h);
        }
        for (std::size_t k = 0; k < batch.bendings.size(); ++k) {
            batch.bendings[k].alpha =
                xpbd::step_compliance(batch.bending_setup[k].owner->get_compliance(), h);
        }
    }
    membranes_.set_step(h);
}

void ConstraintSet::reset_multipliers(bool rows_too) {
    for (Batch& batch : batches_) {
        if (rows_too) {
            for (DistanceRow& r : batch.distances) r.lambda = 0.0;
            for (BendingRow& r : batch.bendings) r.lambda = 0.0;
        }
    }
    for (Constraint* c : serial_) c->reset_lambda();
}

void ConstraintSet::solve_distances(std::size_t g, long long begin, long long end, Particle* p,
                                    bool first) {
    DistanceRow* rows = batches_[g].distances.data();
    auto ends = [&](DistanceRow& r) {
        if (first) r.lambda = 0.0;
        Particle& a = p[r.p1];
        Particle& b = p[r.p2];
        return xpbd::DistanceEnds{&a.position,   &b.position, a.inverse_mass, b.inverse_mass,
                                  r.rest_length, r.alpha,     &r.lambda};
    };
    long long pair = begin;
    for (; pair + 1 < end; pair += 2) {
        xpbd::project_distance_pair(ends(rows[pair]), ends(rows[pair + 1]));
    }
    if (pair < end) {
        const xpbd::DistanceEnds e = ends(rows[pair]);
        xpbd::project_distance_alpha(*e.x1, *e.x2, e.w1, e.w2, e.rest_length, e.alpha, *e.lambda);
    }
}

void ConstraintSet::solve_bendings(std::size_t g, long long begin, long long end, Particle* p,
                                   double h, bool first, bool fabric) {
    BendingRow* rows = batches_[g].bendings.data();
    // Too short a substep skips every bending projection (the rows' multipliers still start
    // at 0).
    const bool bend = !(h < xpbd::kMinBendingStep);
    auto corners = [&](BendingRow& r) {
        if (first) r.lambda = 0.0;
        Particle& a = p[r.p1];
        Particle& b = p[r.p2];
        Particle& c = p[r.p3];
        Particle& d = p[r.p4];
        return xpbd::BendingEnds{{&a.position, &b.position, &c.position, &d.position},
                                 {a.inverse_mass, b.inverse_mass, c.inverse_mass, d.inverse_mass},
                                 r.rest_angle,
                                 r.alpha,
                                 &r.lambda};
    };
    long long quad = begin;
    if (fabric) {
        for (; bend && quad + 1 < end; quad += 2) {
            xpbd::project_bending_fabric_pair(corners(rows[quad]), corners(rows[quad + 1]));
        }
        for (; bend && quad < end; ++quad) {
            const xpbd::BendingEnds r = corners(rows[quad]);
            xpbd::project_bending_fabric(*r.x[0], *r.x[1], *r.x[2], *r.x[3], r.w[0], r.w[1], r.w[2],
                                         r.w[3], r.rest_angle, r.alpha, *r.lambda);
        }
    }
    for (; bend && quad + 1 < end; quad += 2) {
        xpbd::project_bending_pair(corners(rows[quad]), corners(rows[quad + 1]));
    }
    for (; quad < end; ++quad) {
        const xpbd::BendingEnds r = corners(rows[quad]);
        if (bend) {
            xpbd::project_bending_alpha(*r.x[0], *r.x[1], *r.x[2], *r.x[3], r.w[0], r.w[1], r.w[2],
                                        r.w[3], r.rest_angle, r.alpha, *r.lambda);
        }
    }
}

void ConstraintSet::solve_membranes(std::size_t g, long long begin, long long end, Particle* p,
                                    bool first) {
    membranes_.solve(g, begin, end, p, first);
}

void ConstraintSet::solve_serial(ParticleSpan particles, double h) {
    for (Constraint* c : serial_) c->solve(particles, h);
}

void ConstraintSet::limit_stretch(std::size_t g, long long begin, long long end, Particle* p) {
    const LimitRow* rows = batches_[g].limits.data();
    for (long long k = begin; k < end; ++k) {
        const LimitRow& r = rows[k];
        Particle& a = p[r.p1];
        Particle& b = p[r.p2];
        xpbd::limit_stretch(a.position, b.position, a.old_position, b.old_position, a.inverse_mass,
                            b.inverse_mass, r.max_length);
    }
}

void ConstraintSet::edges(std::vector<FabricEdge>& out) const {
    out.clear();
    for (const auto& c : constraints_) {
        if (c->kind() != Constraint::Kind::kDistance) continue;
        const auto* d = static_cast<const DistanceConstraint*>(c.get());
        out.push_back(
            {d->p1(), d->p2(), d->rest_length(), d->max_strain(), d->fabric(), d->damping()});
    }
}

}  // namespace Brova
