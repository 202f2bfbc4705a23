#pragma once

// How a frame uses threads.
//
// A frame is a few substeps; each substep is one parallel region of the shared ThreadPool (a
// team: the calling thread as rank 0 and as many pool workers as the frame chose). Inside a
// region the work is a sequence of stages, each a list of blocks per thread, and each stage
// says how its threads synchronise:
//
//   kBarrier  every thread runs its own blocks (a contiguous share of the items), then, if the
//             stage says so, the team meets;
//   kLeader   rank 0 runs the blocks alone; the others go straight on, so back-to-back leader
//             stages cost no meeting until one that needs it;
//   kTurns    the threads run their blocks one after another in rank order (a pass that must
//             be serial, each thread taking the part whose data it already has in cache);
//   kPeers    every thread runs its blocks in order, and before a block waits only until the
//             threads it shares particles with have published enough progress (the block's
//             `need`): no meeting, a neighbour may be far behind without anyone waiting. A
//             block may stop the stage: then every block with a later key, on any thread, is
//             skipped;
//   kTeam     the stage's one block is run by every thread of the team together (work whose
//             shape is decided inside the region, as a contact pass's rounds are); its owner
//             meets the team through the Executor's on_leader and on_each as it needs.
//
// The plan is data, built for one team size, and the Executor is the only code that waits.
// Items are split statically by rank, never by timing, so any team size gives the same results
// as one thread.
//
// A substep is one plan, contributed by its phases (engine/phase.h): forces, integration,
// constraints, colliders, self-contact, continuous contact, in the order the constructor in
// engine/substep_phases.cpp gives. Each phase owns its settings, state and scratch; when what
// its stages depend on changes (Phase::describe) it appends them (Phase::plan), and every block
// it adds carries its index (Block::owner), so the Executor's body calls that phase's run() for
// it. Work whose shape is decided inside the region (a contact pass's rounds) is a kTeam stage
// of one block, whose owner meets the team through the Executor (on_leader, on_each). A new
// part of the substep is a new Phase: implement plan() and run() (and bind, begin_frame,
// begin_substep or end_frame as it needs), make it a member of SubstepPhases and give it its
// place in the order; the solver is left alone. A phase's own work may be planned the same way
// (the coloured self-contact pass and the exact-order pass run plans of their own).
//
// Where things are:
//   a substep's stages are ordered     SubstepPhases::SubstepPhases, engine/substep_phases.cpp
//   a hinge is projected               xpbd::project_bending_alpha and project_bending_fabric
//                                      (math/xpbd.h), from ConstraintSet::solve_bendings
//   a fabric's stiffness becomes a     fabric::edge_compliance, hinge_compliance
//   compliance                         (cloth/fabric_stiffness.h), from scene/fabric_builder.cpp
//   continuous contact answers a       SweptResponse::respond (contact/swept_response.cpp); the
//   collision                          colliders then have the last word
//                                      (ContinuousContactPhase::run)
//   a scene's bodies are read          read_bodies (scene/velmar_section.cpp), with the rest of
//                                      the scene's "velmar" section; the layer builds them
//                                      (python/velmar/simulation/scene.py, bodies.py)

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "parallel/peer_progress.h"
#include "parallel/thread_pool.h"

namespace Brova {

enum class Sync : std::uint8_t { kBarrier, kLeader, kTurns, kPeers, kTeam };

// One piece of a stage: `owner` says whose it is (the index of the phase that planned it, see
// engine/phase.h), `task` what to do (the owner's own numbering), `group` and [begin, end) what
// to do it on.
struct Block {
    std::int32_t task = 0;
    std::int32_t group = 0;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    // kPeers only: the progress every peer must have published first, the order key a stop
    // compares, and whether peers wait for this block (publishing costs them a cache miss).
    std::uint32_t need = 0;
    std::int32_t key = 0;
    bool publish = false;
    std::uint8_t owner = 0;

    static Block of(std::int32_t task, std::int32_t group = 0, std::int64_t begin = 0,
                    std::int64_t end = 0) {
        Block b;
        b.task = task;
        b.group = group;
        b.begin = begin;
        b.end = end;
        return b;
    }
};

struct Stage {
    Sync sync = Sync::kBarrier;
    bool meet_after = true;   // the team meets once the stage is done
    std::uint32_t first = 0;  // index of the stage's slices in StepPlan::slices_
};

class StepPlan {
public:
    // An empty plan for a team of `threads`.
    void reset(int threads);
    int threads() const { return threads_; }
    bool empty() const { return stages_.empty(); }
    // Room for this many blocks per thread, so a plan made again allocates nothing.
    void reserve(std::size_t blocks_per_thread);

    // Building, outside any region: a stage is opened, blocks are added to it in any thread
    // order, and it is closed by the next open() or by close_stage(), which must come before
    // the plan runs.
    void open(Sync sync, bool meet_after = true);
    void add(int rank, const Block& block);
    void close_stage();
    // Items [0, count) split in contiguous shares, one block per thread (the share a team of
    // threads() would take). Only for the open kBarrier or kTurns stage.
    void add_shares(std::int32_t task, std::int32_t group, std::int64_t count);
    // The threads `rank` shares particles with (kPeers stages; a bit each, up to 64 threads).
    void set_peers(int rank, std::uint64_t peers);
    std::uint64_t peers(int rank) const { return peers_[static_cast<std::size_t>(rank)]; }
    // Appends every stage of another plan for the same team size.
    void append(const StepPlan& other);
    // Blocks added from now on belong to `owner` (add and add_shares stamp it).
    void set_owner(std::uint8_t owner) { owner_ = owner; }
    // Drops the meeting after the last stage: the end of the region joins the team anyway.
    void drop_last_meeting();

    const std::vector<Stage>& stages() const { return stages_; }
    // The blocks of rank `rank` in stage s.
    const Block* begin(const Stage& s, int rank) const;
    const Block* end(const Stage& s, int rank) const;
    std::size_t block_count() const { return blocks_.size(); }

    static constexpr int kMaxThreads = 64;

private:
    int threads_ = 1;
    std::vector<Stage> stages_;
    // Per stage and thread: where its blocks start (threads + 1 entries per stage).
    std::vector<std::uint32_t> slices_;
    std::vector<Block> blocks_;
    // Building: the open stage's blocks per thread, laid out when it closes.
    std::vector<std::vector<Block>> open_blocks_;
    std::vector<std::uint64_t> peers_;
    bool open_ = false;
    std::uint8_t owner_ = 0;
};

// Runs plans inside a region. Body: bool(const Block&, int rank); it returns true only to stop
// a kPeers stage (ignored elsewhere).
class Executor {
public:
    // Outside any region, before a region of up to `threads` threads starts.
    void prepare(int threads) { progress_.prepare(threads); }

    template <class Body>
    void run(const StepPlan& plan, ThreadTeam& team, Body&& body) {
        for (const Stage& stage : plan.stages()) run_stage(plan, stage, team, body);
    }
    // Stages made on the spot, for work decided inside the region: fn() on the leader alone,
    // or on every thread, then the team meets.
    template <class Fn>
    void on_leader(ThreadTeam& team, Fn&& fn) {
        if (team.leader()) fn();
        team.barrier();
    }
    template <class Fn>
    void on_each(ThreadTeam& team, Fn&& fn) {
        fn();
        team.barrier();
    }
    // Whether the last kPeers stage run by this thread was stopped, and at which key (the
    // same answer on every thread once the team has met).
    std::int32_t stopped_at(const ThreadTeam& team) const { return progress_.stopped_at(team); }

private:
    template <class Body>
    void run_stage(const StepPlan& plan, const Stage& stage, ThreadTeam& team, Body& body);
    // A team of one running a plan made for more (the pool had no threads to spare): every
    // thread's blocks on this one, in an order the plan allows.
    template <class Body>
    void run_alone(const StepPlan& plan, const Stage& stage, ThreadTeam& team, Body& body);
    template <class Body>
    void run_peers(const StepPlan& plan, const Stage& stage, ThreadTeam& team, Body& body);
    PeerProgress progress_;
};

template <class Body>
void Executor::run_stage(const StepPlan& plan, const Stage& stage, ThreadTeam& team, Body& body) {
    if (team.size() < plan.threads()) {
        run_alone(plan, stage, team, body);
        return;
    }
    const int rank = team.rank();
    switch (stage.sync) {
        case Sync::kBarrier:
        case Sync::kLeader:
            for (const Block* b = plan.begin(stage, rank); b != plan.end(stage, rank); ++b) {
                body(*b, rank);
            }
            break;
        case Sync::kTurns:
            for (int turn = 0; turn < team.size(); ++turn) {
                if (turn == rank) {
                    for (const Block* b = plan.begin(stage, rank); b != plan.end(stage, rank);
                         ++b) {
                        body(*b, rank);
                    }
                }
                if (turn + 1 < team.size()) team.barrier();
            }
            break;
        case Sync::kPeers:
            run_peers(plan, stage, team, body);
            break;
        case Sync::kTeam:
            if (plan.begin(stage, 0) != plan.end(stage, 0)) body(*plan.begin(stage, 0), rank);
            break;
    }
    if (stage.meet_after) team.barrier();
}

template <class Body>
void Executor::run_alone(const StepPlan& plan, const Stage& stage, ThreadTeam& team, Body& body) {
    if (stage.sync == Sync::kTeam) {
        // The owner works with the team it is given: this one alone.
        if (plan.begin(stage, 0) != plan.end(stage, 0)) body(*plan.begin(stage, 0), 0);
        return;
    }
    if (stage.sync != Sync::kPeers) {
        for (int rank = 0; rank < plan.threads(); ++rank) {
            for (const Block* b = plan.begin(stage, rank); b != plan.end(stage, rank); ++b) {
                body(*b, rank);
            }
        }
        return;
    }
    // Every thread's blocks merged by key: the order the waits allow any team.
    PeerProgress::Pass pass = progress_.begin_pass(team);
    const Block* next[StepPlan::kMaxThreads];
    for (int rank = 0; rank < plan.threads(); ++rank) next[rank] = plan.begin(stage, rank);
    std::uint32_t done = 0;
    for (;;) {
        int pick = -1;
        for (int rank = 0; rank < plan.threads(); ++rank) {
            if (next[rank] == plan.end(stage, rank)) continue;
            if (pick < 0 || next[rank]->key < next[pick]->key) pick = rank;
        }
        if (pick < 0) break;
        const Block& b = *next[pick]++;
        ++done;
        if (body(b, pick)) {
            progress_.stop(team, pass, b.key, done);
            break;
        }
    }
}

template <class Body>
void Executor::run_peers(const StepPlan& plan, const Stage& stage, ThreadTeam& team, Body& body) {
    const int rank = team.rank();
    const std::uint64_t peers = plan.peers(rank);
    PeerProgress::Pass pass = progress_.begin_pass(team);
    const Block* first = plan.begin(stage, rank);
    const Block* last = plan.end(stage, rank);
    std::uint32_t done = 0;
    for (const Block* b = first; b != last; ++b) {
        if (!progress_.wait(team, pass, peers, b->need, b->key)) break;
        const bool stop = body(*b, rank);
        ++done;
        if (stop) {
            progress_.stop(team, pass, b->key, done);
            break;
        }
        if (b->publish) progress_.publish(team, pass, done);
    }
    progress_.publish(team, pass, done);
}

}  // namespace Brova
