/*
 * Forks, runs the work in the child and polls until it ends, turning how it ended into a plain
 * return or a std::runtime_error; only the exit status comes back, so whatever the work computes
 * in the child's memory is lost.
 */
#include "io/isolated_check.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace Brova {

namespace {
constexpr int kChildOk = 0;
constexpr auto kPoll = std::chrono::milliseconds(5);
}  // namespace

void check_in_child(const std::function<void()>& work, const std::string& what,
                    int timeout_seconds) {
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error(what + ": cannot start the check of the file (" +
                                 std::strerror(errno) + ")");
    }
    if (child == 0) {
        // Only this thread exists here; nothing of the parent's is flushed or torn down.
        try {
            work();
        } catch (...) {
        }
        ::_exit(kChildOk);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs, which lets the loop reach the deadline test; a
        // child that has already ended is accepted even if the deadline has passed.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        // ECHILD lands here, for instance when the process ignores SIGCHLD and the kernel discards
        // the status.
        if (done < 0 && errno != EINTR) {
            throw std::runtime_error(what + ": the check of the file was lost (" +
                                     std::strerror(errno) + ")");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            // Reaps the killed child so that no zombie stays behind.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            throw std::runtime_error(what + ": reading it did not finish within " +
                                     std::to_string(timeout_seconds) + " s");
        }
        std::this_thread::sleep_for(kPoll);
    }
    if (WIFSIGNALED(status)) {
        throw std::runtime_error(what + ": reading it ended with signal " +
                                 std::to_string(WTERMSIG(status)) + " (the file is damaged)");
    }
    // Reached when the work itself ends the process with a nonzero code, such as exit(1).
    if (!WIFEXITED(status) || WEXITSTATUS(status) != kChildOk) {
        throw std::runtime_error(what + ": reading it failed (the file is damaged)");
    }
}

}  // namespace Brova
