#pragma once

#include <cstdint>
#include <vector>

#include "contact/candidate_search.h"
#include "contact/contact_schedule.h"
#include "contact/spatial_hash.h"
#include "parallel/step_plan.h"

namespace Brova {

// What every contact of one pass shares: the substep, the thickness, the step compliance,
// the frictions and the squared margin the candidates allow.
struct ContactPass {
    double h;
    double thickness;
    double compliance;
    double step;
    double static_friction;
    double kinetic_friction;
    double margin2;
};

// Resolves contact pair (i, j) of a pass.
void resolve_contact(std::vector<Particle>& particles, const ContactPass& pass, int i, int j);

// The self-contact pass in the engine's own order: particles one after another in index order,
// each against every later particle within the thickness that is not a mesh neighbour, in the
// order the hash's query returns them.
//
// The neighbours come from the candidates (replayed in the query's order from their cell
// maps) until some particle has moved beyond the margin since they were found; from then on
// the pass asks the hash itself. The pass stays serial, but each thread resolves its own
// share of the particles in turn, on the core whose cache already holds them; a team of two
// shares it through a ContactSchedule instead, with exactly the same result.
class ExactOrderPass {
public:
    void clear() { schedule_.clear(); }
    // Outside any region, before a frame of n particles on `threads` threads.
    void prepare(std::size_t n, int threads);
    // Every thread of the region, after the search and before the team meets: keeps what a
    // shared pass may have to put back. `searched`: the candidates are new.
    void save(const ThreadTeam& team, const std::vector<Particle>& particles, bool searched);
    // Every thread of the region, after that meeting.
    void solve(const ContactScene& scene, const ContactPass& pass, const SpatialHash& hash,
               CandidateSearch& search, bool searched, ThreadTeam& team, Executor& executor);

private:
    // Whether a team of two shares the pass through the schedule.
    bool scheduled(const ThreadTeam& team, bool searched) const;
    // Resolves the contacts of particles [begin, end), the share of thread `share`.
    void solve_range(const ContactScene& scene, const ContactPass& pass, const SpatialHash& hash,
                     CandidateSearch& search, std::size_t begin, std::size_t end, int share);
    void solve_scheduled(const ContactScene& scene, const ContactPass& pass,
                         const SpatialHash& hash, CandidateSearch& search, bool searched,
                         ThreadTeam& team, Executor& executor);
    // One thread's turn for particle i: its contacts from its candidates [offset, offset +
    // count) of rank `rank`; true when one moved a particle beyond the candidates' margin.
    bool scheduled_turn(const ContactScene& scene, const ContactPass& pass, const SpatialHash& hash,
                        CandidateSearch& search, int i, int rank, std::int64_t offset,
                        std::int64_t count, std::vector<int>& buffer);
    // What hash.replay_above gives, ordered from the candidates' mapped cells.
    static void replay(const std::vector<Particle>& particles, std::size_t i, double thickness,
                       const SpatialHash& hash, const CandidateSearch& search,
                       const std::int32_t* candidates, const std::uint16_t* cells,
                       std::size_t count, std::vector<int>& out);

    ContactSchedule schedule_;
    StepPlan turns_;  // the particles' shares, one thread's turn after another
    std::size_t turns_particles_ = 0;
    bool replay_ = true;  // the pass still takes its pairs from the candidates
    std::vector<int> neighbours_;
};

}  // namespace Brova
