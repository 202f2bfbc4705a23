#include "io/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Brova {

namespace {

// Enough attempts to step past names left behind by crashed processes that reused our pid.
constexpr int kMaxNameAttempts = 100;
// The kernel's own limit on a chain of symbolic links (ELOOP beyond it).
constexpr int kMaxLinkHops = 40;
constexpr const char* kTempPrefix = ".velmar-";
constexpr const char* kTempSuffix = ".tmp";

std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A hidden name in the target's directory, so the final rename stays within one file system,
// and short, so that a target name near the length limit still leaves room for it. The pid in
// it lets a later save tell whether its writer is still alive.
std::string temporary_name(const std::string& directory) {
    static std::atomic<unsigned> counter{0};
    return directory + kTempPrefix + std::to_string(static_cast<long>(::getpid())) + "-" +
           std::to_string(counter.fetch_add(1)) + kTempSuffix;
}

// The writer's pid in a temporary file name of ours, or 0 for any other name.
pid_t writer_of(const char* name) {
    const std::size_t prefix = std::strlen(kTempPrefix);
    if (std::strncmp(name, kTempPrefix, prefix) != 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(name + prefix, &end, 10);
    if (end == name + prefix || *end != '-' || pid <= 0 || pid > INT_MAX) return 0;
    const char* counter = end + 1;
    const long unused = std::strtol(counter, &end, 10);
    static_cast<void>(unused);
    if (end == counter || std::strcmp(end, kTempSuffix) != 0) return 0;
    return static_cast<pid_t>(pid);
}

// Temporary files whose writer no longer runs were left by a killed save; nothing will ever
// rename or remove them but us.
void remove_stale_temporaries(const std::string& directory) {
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t pid = writer_of(entry->d_name);
        if (pid == 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// The path a chain of symbolic links ends at (the path itself when it is no link), so a save
// writes through a link instead of replacing it.
std::string follow_links(std::string path) {
    std::vector<char> buffer(PATH_MAX);
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return path;
        std::string link(buffer.data(), static_cast<std::size_t>(n));
        path = link.front() == '/' ? link : directory_of(path) + link;
    }
    return path;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(const std::string& target) : target_(follow_links(target)) {
    struct stat info;
    if (::stat(target_.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return;  // refused: is_open() stays false
        if (!S_ISREG(info.st_mode)) {
            open_direct();
            return;
        }
        keep_mode_ = true;
        mode_ = info.st_mode & 07777;
        uid_ = info.st_uid;
        gid_ = info.st_gid;
    }
    const std::string directory = directory_of(target_);
    remove_stale_temporaries(directory);
    open_temporary(directory);
}

void AtomicFileWriter::open_direct() {
    direct_ = true;
    // Non-blocking only for the open: a FIFO without a reader is refused (ENXIO) instead of
    // waiting for one forever; the writes themselves block as usual.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) discard();
}

bool AtomicFileWriter::open_unnamed(const std::string& directory) {
#ifdef O_TMPFILE
    // Named at the end through /proc (linkat with AT_EMPTY_PATH would need a capability).
    if (::access("/proc/self/fd", X_OK) != 0) return false;
    // 0666 leaves the process umask to decide the permissions, as a plain create would.
    fd_ =
        ::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    unnamed_ = fd_ >= 0;
#endif
    return unnamed_;
}

// Gives an unnamed temporary file its name beside the target, for the rename.
bool AtomicFileWriter::name_unnamed() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        temp_path_ = temporary_name(directory_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_path_.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            return true;
        }
        if (errno != EEXIST) break;
    }
    temp_path_.clear();
    return false;
}

void AtomicFileWriter::open_temporary(const std::string& directory) {
    directory_ = directory;
    if (!open_unnamed(directory)) {
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
            temp_path_ = temporary_name(directory);
            // 0666 leaves the process umask to decide the permissions, as a plain create
            // would.
            fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0 || errno != EEXIST) break;
        }
        if (fd_ < 0) {
            temp_path_.clear();
            return;
        }
    }
    if (!keep_mode_) return;
    // Only root may give a file away; for anyone else the new file is theirs, as before.
    if (::geteuid() == 0 && ::fchown(fd_, uid_, gid_) != 0) {
        // Keeping the old owner is best effort; the content matters more.
    }
    if (::fchmod(fd_, mode_) != 0) discard();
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
    return finish();
}

AtomicFileWriter::Result AtomicFileWriter::finish() {
    if (fd_ < 0) return Result::kWriteFailed;
    // The data must be on disk before the rename makes it the target, or a power loss could
    // leave an empty file under the target's name. Devices and FIFOs have nothing to sync.
    const bool synced = direct_ || ::fsync(fd_) == 0;
    const bool named = !synced || !unnamed_ || name_unnamed();
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !named || !closed) {
        discard();
        return Result::kWriteFailed;
    }
    if (direct_) return Result::kDone;
    if (std::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        discard();
        return Result::kTargetRefused;
    }
    temp_path_.clear();
    return Result::kDone;
}

}  // namespace Brova
