#include "io/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Brova {

RegularFile::RegularFile(const std::string& path) {
    // Non-blocking, so that opening a FIFO returns at once; it is refused just below.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat info;
    if (::fstat(fd_, &info) != 0) return;
    if (!S_ISREG(info.st_mode)) {
        status_ = Status::kNotRegular;
        return;
    }
    status_ = Status::kOpen;
    size_ = static_cast<std::uint64_t>(info.st_size);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool RegularFile::read(std::string& out, std::size_t limit) {
    out.clear();
    if (!is_open()) return false;
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_, limit)));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;  // shrank since it was opened
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}

}  // namespace Brova
