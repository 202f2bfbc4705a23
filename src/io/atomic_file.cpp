#include "io/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace Brova {

namespace {

// Enough attempts to step past names left behind by crashed processes that reused our pid.
constexpr int kMaxNameAttempts = 100;

std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A hidden name in the target's directory, so the final rename stays within one file system,
// and short, so that a target name near the length limit still leaves room for it.
std::string temporary_name(const std::string& directory) {
    static std::atomic<unsigned> counter{0};
    return directory + ".velmar-" + std::to_string(static_cast<long>(::getpid())) + "-" +
           std::to_string(counter.fetch_add(1)) + ".tmp";
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(const std::string& target) : target_(target) {
    const std::string directory = directory_of(target);
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        temp_path_ = temporary_name(directory);
        // 0666 leaves the process umask to decide the permissions, as a plain create would.
        fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) temp_path_.clear();
}

AtomicFileWriter::~AtomicFileWriter() {
    discard();
}

void AtomicFileWriter::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

AtomicFileWriter::Result AtomicFileWriter::commit(const char* data, std::size_t size) {
    if (fd_ < 0) return Result::kWriteFailed;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd_, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            discard();
            return Result::kWriteFailed;
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename makes it the target, or a power loss could
    // leave an empty file under the target's name.
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed) {
        discard();
        return Result::kWriteFailed;
    }
    if (std::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        discard();
        return Result::kTargetRefused;
    }
    temp_path_.clear();
    return Result::kDone;
}

}  // namespace Brova
