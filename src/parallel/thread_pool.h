#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Brova {

// Waits for an atomic counter to move past a value: spins a bounded time (a late peer is often
// only microseconds away), then sleeps until woken, so a waiting thread never keeps the core a
// descheduled peer needs. Wakers call notify after advancing the counter.
class Waiter {
public:
    template <class Count>
    void wait_past(const std::atomic<Count>& counter, Count seen, std::chrono::microseconds spin) {
        if (spin_past([&] { return counter.load(std::memory_order_acquire) != seen; }, spin)) {
            return;
        }
        // Registering as a sleeper before the last check pairs with notify() reading the count
        // after the counter moved: either this sees the move or the waker sees the sleeper.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return counter.load(std::memory_order_seq_cst) != seen; });
        }
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    void notify();

private:
    // Spins until moved() holds (true) or `spin` has passed (false).
    template <class Moved>
    static bool spin_past(Moved&& moved, std::chrono::microseconds spin);
    static void cpu_relax();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<int> sleepers_{0};
};

template <class Moved>
bool Waiter::spin_past(Moved&& moved, std::chrono::microseconds spin) {
    // Clock reads are not free; spin this many rounds between them.
    constexpr int kSpinsPerClockRead = 64;
    const auto deadline = std::chrono::steady_clock::now() + spin;
    for (;;) {
        for (int i = 0; i < kSpinsPerClockRead; ++i) {
            if (moved()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

// Part `part` of `parts` contiguous shares of n items: [begin, end).
inline std::pair<long long, long long> share_of(long long n, int part, int parts) {
    return {n * part / parts, n * (part + 1) / parts};
}

// The threads of one parallel region: the calling thread is rank 0, the pool's workers the
// rest. Work is split statically by rank, so which thread does which item never depends on
// timing.
class ThreadTeam {
public:
    ThreadTeam(int rank, int size, class ThreadPool* pool)
        : rank_(rank), size_(size), pool_(pool) {}
    // A team of one for work done outside any region.
    static ThreadTeam solo() { return ThreadTeam(0, 1, nullptr); }

    int rank() const { return rank_; }
    int size() const { return size_; }
    bool leader() const { return rank_ == 0; }
    // Returns once every thread of the team has arrived; free for a team of one.
    void barrier();
    // How long a thread of this team waiting for a peer spins before it sleeps.
    std::chrono::microseconds spin_time() const;
    // This thread's contiguous share [begin, end) of n items.
    std::pair<long long, long long> share(long long n) const { return share_of(n, rank_, size_); }
    template <class Body>
    void for_share(long long n, Body&& body) const {
        const auto [begin, end] = share(n);
        for (long long i = begin; i < end; ++i) body(i);
    }

private:
    int rank_;
    int size_;
    class ThreadPool* pool_;
};

// A persistent pool of std::threads that runs one parallel region at a time. Between regions
// and at barriers the workers spin briefly, then sleep (see Waiter).
class ThreadPool {
public:
    // The process-wide pool; its workers start on first use.
    static ThreadPool& shared();
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Most threads a region may use: OMP_NUM_THREADS when it is set to a positive number (the
    // usual way to cap a process's threads), else the CPUs this process may run on.
    int max_threads() const { return max_threads_; }
    // CPUs this process may run on.
    int cpus() const { return cpus_; }
    // Threads worth using now: max_threads() less the CPUs other processes keep busy at this
    // moment (runnable tasks of the machine that are not this process's), at least 1.
    int idle_threads() const;
    // The CPUs found idle when the current work began (idle_threads()): a team larger than
    // that has a peer waiting for a CPU, so its waiting threads spin only briefly.
    void set_idle_cpus(int cpus) { idle_cpus_.store(cpus, std::memory_order_relaxed); }

    // Runs body(team) on `threads` threads (clamped to 1..max_threads()), the caller as rank 0,
    // and returns once all of them are done. Regions do not nest: a region started from inside
    // another runs on its caller alone.
    template <class Body>
    void run(int threads, Body&& body) {
        auto call = [](void* context, ThreadTeam& team) { (*static_cast<Body*>(context))(team); };
        run_erased(threads, call, &body);
    }

private:
    friend class ThreadTeam;
    ThreadPool();
    void run_erased(int threads, void (*call)(void*, ThreadTeam&), void* context);
    void worker_main(int rank);
    void barrier();

    int max_threads_ = 1;
    int cpus_ = 1;
    std::vector<std::thread> workers_;
    std::mutex region_mutex_;

    // One per worker (index = rank; 0 unused): the caller fills in the region, then advances
    // `go`. Only the workers of a region are woken, and each reads only its own slot.
    struct Slot {
        std::atomic<std::uint32_t> go{0};
        Waiter waiter;
        void (*call)(void*, ThreadTeam&) = nullptr;
        void* context = nullptr;
        std::uint32_t region = 0;  // the region's number, stored in `finished_` when done
    };
    std::vector<std::unique_ptr<Slot>> slots_;
    // Size of the current (or last) region's team; read by waiting workers.
    std::atomic<int> team_size_{1};
    std::atomic<int> idle_cpus_{1};  // set_idle_cpus(); all CPUs until the first reading
    std::chrono::microseconds spin_time() const;
    std::atomic<bool> stopping_{false};
    std::atomic<int> unfinished_{0};
    std::uint32_t regions_ = 0;               // regions started (leader only)
    std::atomic<std::uint32_t> finished_{0};  // number of the last region all workers finished
    Waiter finished_waiter_;

    std::atomic<int> arrived_{0};
    std::atomic<std::uint32_t> barrier_round_{0};
    Waiter barrier_waiter_;
};

}  // namespace Brova
