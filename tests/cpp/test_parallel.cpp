// The thread pool, the step plans and the executor, driven directly: every way a stage
// synchronises, the waits between peers, stops, and a plan run on fewer threads than it was
// made for.

#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "parallel/step_plan.h"
#include "parallel/thread_pool.h"

using namespace Brova;

namespace {

Block block(std::int32_t task, std::int64_t begin, std::int64_t end = 0) {
    Block b;
    b.task = task;
    b.begin = begin;
    b.end = end;
    return b;
}

// Runs `plan` on a team of `threads` with an executor prepared for it.
template <class Body>
void run(Executor& executor, const StepPlan& plan, int threads, Body&& body) {
    executor.prepare(threads);
    ThreadPool::shared().run(threads, [&](ThreadTeam& team) { executor.run(plan, team, body); });
}

// An order of events across threads.
struct Log {
    std::mutex mutex;
    std::vector<std::int64_t> events;
    void add(std::int64_t e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
};

}  // namespace

TEST_CASE("a plan lays blocks out thread by thread, shares split like a team's") {
    StepPlan plan;
    plan.reset(3);
    plan.open(Sync::kBarrier);
    plan.add_shares(7, 0, 10);
    plan.add(0, block(8, 100));
    plan.open(Sync::kLeader, false);
    plan.add(0, block(9, 1));
    plan.close_stage();
    REQUIRE(plan.stages().size() == 2);
    const Stage& shares = plan.stages()[0];
    for (int rank = 0; rank < 3; ++rank) {
        const Block* b = plan.begin(shares, rank);
        const auto [begin, end] = share_of(10, rank, 3);
        CHECK(b->task == 7);
        CHECK(b->begin == begin);
        CHECK(b->end == end);
    }
    CHECK(plan.end(shares, 0) - plan.begin(shares, 0) == 2);  // its share, then the extra block
    CHECK(plan.begin(shares, 0)[1].begin == 100);
    CHECK(plan.end(plan.stages()[1], 1) == plan.begin(plan.stages()[1], 1));
    CHECK_FALSE(plan.stages()[1].meet_after);
    CHECK_THROWS_AS(plan.reset(0), std::invalid_argument);
    CHECK_THROWS_AS(plan.reset(StepPlan::kMaxThreads + 1), std::invalid_argument);
}

TEST_CASE("a barrier stage's writes are all seen by the next stage") {
    const int threads = 3;
    const std::int64_t n = 3000;
    std::vector<std::int64_t> values(n, 0);
    std::vector<std::int64_t> sums(threads, -1);
    StepPlan plan;
    plan.reset(threads);
    plan.open(Sync::kBarrier);
    plan.add_shares(0, 0, n);
    plan.open(Sync::kBarrier);
    for (int rank = 0; rank < threads; ++rank) plan.add(rank, block(1, rank));
    plan.close_stage();
    Executor executor;
    for (int round = 0; round < 20; ++round) {
        run(executor, plan, threads, [&](const Block& b, int) {
            if (b.task == 0) {
                for (std::int64_t i = b.begin; i < b.end; ++i) values[i] = i + round;
            } else {
                sums[b.begin] = std::accumulate(values.begin(), values.end(), std::int64_t{0});
            }
            return false;
        });
        const std::int64_t expected = n * (n - 1) / 2 + n * round;
        for (const std::int64_t s : sums) CHECK(s == expected);
    }
}

TEST_CASE("leader stages run on rank 0 alone, turns run rank after rank") {
    const int threads = 3;
    StepPlan plan;
    plan.reset(threads);
    plan.open(Sync::kLeader, false);
    plan.add(0, block(0, 0));
    plan.open(Sync::kLeader, true);
    plan.add(0, block(0, 1));
    plan.open(Sync::kTurns, true);
    for (int rank = 0; rank < threads; ++rank) {
        plan.add(rank, block(1, 10 * rank));
        plan.add(rank, block(1, 10 * rank + 1));
    }
    plan.close_stage();
    Log log;
    std::atomic<int> leader_blocks_elsewhere{0};
    Executor executor;
    run(executor, plan, threads, [&](const Block& b, int rank) {
        if (b.task == 0 && rank != 0) ++leader_blocks_elsewhere;
        if (b.task == 1) {
            // A turn that dawdles must still come before the next rank's.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        log.add(b.task == 0 ? b.begin : 100 + b.begin);
        return false;
    });
    CHECK(leader_blocks_elsewhere == 0);
    CHECK(log.events == std::vector<std::int64_t>{0, 1, 100, 101, 110, 111, 120, 121});
}

TEST_CASE("a peers stage runs a block only once its peers have published its need") {
    // Thread t's block k needs both neighbours to have done k blocks: a wavefront.
    const int threads = 3;
    const int blocks = 40;
    StepPlan plan;
    plan.reset(threads);
    plan.open(Sync::kPeers);
    for (int t = 0; t < threads; ++t) {
        std::uint64_t peers = 0;
        for (int u = 0; u < threads; ++u) {
            if (u != t) peers |= std::uint64_t{1} << u;
        }
        plan.set_peers(t, peers);
        for (int k = 0; k < blocks; ++k) {
            Block b = block(0, k);
            b.key = k;
            b.need = static_cast<std::uint32_t>(k);
            b.publish = true;
            plan.add(t, b);
        }
    }
    plan.close_stage();
    std::vector<std::atomic<int>> done(threads);
    std::atomic<int> early{0};
    Executor executor;
    for (int round = 0; round < 10; ++round) {
        for (auto& d : done) d = 0;
        run(executor, plan, threads, [&](const Block& b, int rank) {
            for (int u = 0; u < threads; ++u) {
                if (u != rank && done[u].load() < b.begin) ++early;
            }
            // Uneven speeds, so that a missing wait would show.
            if ((rank + b.begin) % 7 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            done[rank].fetch_add(1);
            return false;
        });
        for (auto& d : done) CHECK(d.load() == blocks);
    }
    CHECK(early == 0);
}

TEST_CASE("a stop skips every later key on every thread and is reported to all") {
    StepPlan plan;
    plan.reset(2);
    plan.open(Sync::kPeers);
    plan.set_peers(0, 2);
    plan.set_peers(1, 1);
    // Thread 0: keys 2, 4, 5 (stops), 6, 8; thread 1: keys 1, 3, 7 (needs 3 of thread 0's), 9.
    const std::int32_t keys0[] = {2, 4, 5, 6, 8};
    const std::int32_t keys1[] = {1, 3, 7, 9};
    for (const std::int32_t k : keys0) {
        Block b = block(0, k);
        b.key = k;
        plan.add(0, b);
    }
    for (const std::int32_t k : keys1) {
        Block b = block(1, k);
        b.key = k;
        b.need = k == 7 ? 3 : 0;
        plan.add(1, b);
    }
    plan.close_stage();
    Log log;
    std::atomic<int> reported[2] = {{-1}, {-1}};
    Executor executor;
    executor.prepare(2);
    ThreadPool::shared().run(2, [&](ThreadTeam& team) {
        executor.run(plan, team, [&](const Block& b, int) {
            log.add(b.key);
            return b.key == 5;
        });
        reported[team.rank()] = executor.stopped_at(team);
    });
    std::sort(log.events.begin(), log.events.end());
    CHECK(log.events == std::vector<std::int64_t>{1, 2, 3, 4, 5});
    if (ThreadPool::shared().max_threads() >= 2) CHECK(reported[1] == 5);
    CHECK(reported[0] == 5);

    // The next pass starts clean: the stop belonged to the last one.
    Log again;
    run(executor, plan, 2, [&](const Block& b, int) {
        again.add(b.key);
        return false;
    });
    CHECK(again.events.size() == 9);
}

TEST_CASE("a plan run by a team of one keeps its order") {
    // The pool may have no threads to spare: every thread's blocks then run on the caller,
    // peers merged by key.
    StepPlan plan;
    plan.reset(2);
    plan.open(Sync::kBarrier);
    plan.add_shares(0, 0, 4);
    plan.open(Sync::kPeers);
    plan.set_peers(0, 2);
    plan.set_peers(1, 1);
    const std::int32_t keys[2][3] = {{0, 3, 4}, {1, 2, 5}};
    for (int t = 0; t < 2; ++t) {
        for (const std::int32_t k : keys[t]) {
            Block b = block(1, k);
            b.key = k;
            b.need = static_cast<std::uint32_t>(k / 2);
            plan.add(t, b);
        }
    }
    plan.close_stage();
    Log log;
    Executor executor;
    run(executor, plan, 1, [&](const Block& b, int) {
        log.add(b.task == 0 ? -1 - b.begin : b.key);
        return b.key == 4;
    });
    CHECK(log.events == std::vector<std::int64_t>{-1, -3, 0, 1, 2, 3, 4});
}

TEST_CASE("a team stage's one block runs on every thread of the team, once on a team of one") {
    // The owner of a team stage meets the team inside it (here: the team's barrier), so the
    // block must run on every thread, with the team it has, and the blocks keep their owners.
    StepPlan plan;
    plan.reset(3);
    plan.set_owner(4);
    plan.open(Sync::kTeam, false);
    plan.add(0, block(2, 0));
    plan.set_owner(5);
    plan.open(Sync::kBarrier);
    plan.add_shares(3, 0, 3);
    plan.drop_last_meeting();
    CHECK(plan.begin(plan.stages()[0], 0)->owner == 4);
    CHECK(plan.begin(plan.stages()[1], 2)->owner == 5);
    CHECK_FALSE(plan.stages()[1].meet_after);
    for (const int threads : {3, 1}) {
        std::atomic<int> team_runs{0}, met{0}, shares{0};
        Executor executor;
        executor.prepare(threads);
        ThreadPool::shared().run(threads, [&](ThreadTeam& team) {
            executor.run(plan, team, [&](const Block& b, int) {
                if (b.task == 2) {
                    ++team_runs;
                    team.barrier();
                    if (team_runs.load() == team.size()) ++met;
                } else {
                    ++shares;
                }
                return false;
            });
        });
        CHECK(team_runs == threads);
        CHECK(met == threads);  // every thread saw all of the team inside the block
        CHECK(shares == 3);
    }
}

TEST_CASE("teams of changing size never mistake an earlier pass's progress for this one's") {
    // Three threads, then two, then three again: the third thread's counts are from long ago
    // and must neither satisfy nor block a wait.
    Executor executor;
    for (int threads : {3, 2, 3, 2, 3}) {
        StepPlan plan;
        plan.reset(threads);
        for (int stage = 0; stage < 3; ++stage) {
            plan.open(Sync::kPeers, stage == 2);  // passes back to back, no meeting between
            for (int t = 0; t < threads; ++t) {
                plan.set_peers(t, ((std::uint64_t{1} << threads) - 1) & ~(std::uint64_t{1} << t));
                for (int k = 0; k < 5; ++k) {
                    Block b = block(stage, k);
                    b.key = k;
                    b.need = static_cast<std::uint32_t>(k);
                    b.publish = true;
                    plan.add(t, b);
                }
            }
        }
        plan.close_stage();
        std::vector<std::atomic<int>> done(static_cast<std::size_t>(3 * threads));
        std::atomic<int> early{0};
        run(executor, plan, threads, [&](const Block& b, int rank) {
            for (int u = 0; u < threads; ++u) {
                if (u != rank && done[b.task * threads + u].load() < b.begin) ++early;
            }
            if (rank == threads - 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
            done[b.task * threads + rank].fetch_add(1);
            return false;
        });
        CHECK(early == 0);
    }
}

int main(int argc, char** argv) {
    // Teams of three need a pool of three, whatever this machine has.
    setenv("OMP_NUM_THREADS", "4", 0);
    doctest::Context context(argc, argv);
    return context.run();
}
