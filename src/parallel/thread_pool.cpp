#include "parallel/thread_pool.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <exception>

namespace Brova {

namespace {

// How long a waiter spins before it sleeps: a region's phases take tens of microseconds and a
// thread's turn of the serial contact pass up to about a millisecond, so a peer that is merely
// a little behind arrives within this (waking a sleeper costs far more on a virtual machine);
// one that was descheduled does not, and then the core is better given away.
constexpr auto kSpinTime = std::chrono::microseconds(1000);
// With more threads in a team than CPUs (or than CPUs other processes leave idle) some peer is
// always descheduled: spinning then only keeps it from running, so waiters give the core away
// almost at once.
constexpr auto kCrowdedSpinTime = std::chrono::microseconds(20);
int positive_env_int(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // OMP_NUM_THREADS may list counts per nesting level ("4,2"): the first is ours.
    if (end == text || value <= 0 || value > 1024) return 0;
    return static_cast<int>(value);
}

int affinity_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Reads a small file into buffer (NUL-terminated) with plain system calls: a frame asks
// this, and a frame allocates nothing. Returns false when it cannot be read.
bool read_small_file(const char* path, char* buffer, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, buffer, size - 1);
    ::close(fd);
    if (n < 0) return false;
    buffer[n] = '\0';
    return true;
}

// Runnable tasks of the whole machine right now (the fourth field of /proc/loadavg), or -1.
int machine_runnable() {
    char text[128];
    if (!read_small_file("/proc/loadavg", text, sizeof text)) return -1;
    const char* field = text;
    for (int skipped = 0; skipped < 3; ++skipped) {
        field = std::strchr(field, ' ');
        if (field == nullptr) return -1;
        ++field;
    }
    char* end = nullptr;
    const long running = std::strtol(field, &end, 10);
    if (end == field || *end != '/') return -1;
    return static_cast<int>(running);
}

// Runnable threads of this process right now (at least the caller).
int own_runnable() {
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 1;
    int running = 0;
    alignas(8) char entries[4096];
    char path[320];
    char stat[256];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0) break;
        for (long offset = 0; offset < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short length = 0;
            std::memcpy(&length, entries + offset + 16, sizeof length);
            const char* name = entries + offset + 19;
            offset += length;
            if (name[0] < '0' || name[0] > '9' || std::strlen(name) > 20) continue;
            std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", name);
            if (!read_small_file(path, stat, sizeof stat)) continue;
            // The state follows the parenthesised command name, which may itself hold ") ".
            const char* close = std::strrchr(stat, ')');
            if (close != nullptr && close[1] == ' ' && close[2] == 'R') ++running;
        }
    }
    ::close(dir);
    return std::max(1, running);
}

}  // namespace

void Waiter::cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void Waiter::notify() {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    wake_.notify_all();
}

std::chrono::microseconds ThreadPool::spin_time() const {
    const int room = std::min(cpus_, idle_cpus_.load(std::memory_order_relaxed));
    return team_size_.load(std::memory_order_relaxed) > room ? kCrowdedSpinTime : kSpinTime;
}

void ThreadTeam::barrier() {
    if (size_ > 1) pool_->barrier();
}

std::chrono::microseconds ThreadTeam::spin_time() const {
    return pool_ != nullptr ? pool_->spin_time() : std::chrono::microseconds(0);
}

ThreadPool& ThreadPool::shared() {
    // Never destroyed: workers must outlive every solver, including ones freed at exit.
    static ThreadPool* pool = new ThreadPool();
    return *pool;
}

ThreadPool::ThreadPool() {
    cpus_ = affinity_cpus();
    idle_cpus_.store(cpus_);
    const int requested = positive_env_int("OMP_NUM_THREADS");
    max_threads_ = requested > 0 ? requested : cpus_;
    for (int rank = 0; rank < max_threads_; ++rank) slots_.push_back(std::make_unique<Slot>());
    for (int rank = 1; rank < max_threads_; ++rank) {
        // A process held to a small address space can be refused a thread's stack. Run with the
        // workers that did start: unwinding here would leave started workers waiting on slots
        // being destroyed, and a joinable std::thread destroyed aborts the process.
        try {
            workers_.emplace_back([this, rank] { worker_main(rank); });
        } catch (const std::exception&) {  // std::system_error, or std::bad_alloc
            max_threads_ = rank;
            break;
        }
    }
}

ThreadPool::~ThreadPool() {
    stopping_.store(true);
    for (int rank = 1; rank < max_threads_; ++rank) {
        slots_[rank]->go.fetch_add(1, std::memory_order_seq_cst);
        slots_[rank]->waiter.notify();
    }
    for (std::thread& worker : workers_) worker.join();
}

int ThreadPool::idle_threads() const {
    if (max_threads_ == 1) return 1;
    const int machine = machine_runnable();
    if (machine < 0) return max_threads_;
    const int others = std::max(0, machine - own_runnable());
    return std::clamp(cpus_ - others, 1, max_threads_);
}

void ThreadPool::run_erased(int threads, void (*call)(void*, ThreadTeam&), void* context) {
    threads = std::clamp(threads, 1, max_threads_);
    // One region at a time: a region asked for inside another, or from a second thread while
    // one runs, runs on its caller alone.
    thread_local bool inside = false;
    std::unique_lock<std::mutex> region(region_mutex_, std::defer_lock);
    if (threads == 1 || inside || !region.try_lock()) {
        ThreadTeam team(0, 1, this);
        call(context, team);
        return;
    }
    inside = true;
    team_size_ = threads;
    unfinished_.store(threads - 1, std::memory_order_relaxed);
    arrived_.store(0, std::memory_order_relaxed);
    const std::uint32_t number = ++regions_;
    for (int rank = 1; rank < threads; ++rank) {
        Slot& slot = *slots_[rank];
        slot.call = call;
        slot.context = context;
        slot.region = number;
        slot.go.fetch_add(1, std::memory_order_seq_cst);
        slot.waiter.notify();
    }
    ThreadTeam team(0, threads, this);
    call(context, team);
    // Waits for this region's number, not for any move of the count: the last worker of the
    // region before may still be storing its number after the leader saw it finish, and a
    // wait for any move would then return at once, again and again, spinning for the whole
    // region instead of sleeping.
    for (;;) {
        const std::uint32_t seen = finished_.load(std::memory_order_acquire);
        if (seen == number) break;
        finished_waiter_.wait_past(finished_, seen, spin_time());
    }
    inside = false;
}

void ThreadPool::worker_main(int rank) {
    Slot& slot = *slots_[rank];
    std::uint32_t seen = 0;
    for (;;) {
        slot.waiter.wait_past(slot.go, seen, spin_time());
        seen = slot.go.load(std::memory_order_acquire);
        if (stopping_.load()) return;
        ThreadTeam team(rank, team_size_, this);
        slot.call(slot.context, team);
        if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            finished_.store(slot.region, std::memory_order_seq_cst);
            finished_waiter_.notify();
        }
    }
}

void ThreadPool::barrier() {
    const std::uint32_t round = barrier_round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == team_size_ - 1) {
        arrived_.store(0, std::memory_order_relaxed);
        barrier_round_.fetch_add(1, std::memory_order_seq_cst);
        barrier_waiter_.notify();
        return;
    }
    barrier_waiter_.wait_past(barrier_round_, round, spin_time());
}

}  // namespace Brova
