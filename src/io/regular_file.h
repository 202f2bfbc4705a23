#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Brova {

// Reads input files without the two ways a path can hang or starve a loader: a FIFO or
// terminal that blocks the open or the read, and a device such as /dev/zero that never ends.
// Only regular files are read, and the size is known (and can be judged) before anything is
// allocated for the content.
class RegularFile {
public:
    enum class Status {
        kOpen,
        kCannotOpen,  // missing, unreadable
        kNotRegular,  // a directory, device, FIFO or socket
    };

    explicit RegularFile(const std::string& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    Status status() const { return status_; }
    bool is_open() const { return status_ == Status::kOpen; }
    // Size when opened.
    std::uint64_t size() const { return size_; }
    // The first min(size(), limit) bytes (fewer if the file shrank meanwhile); false on a read
    // error.
    bool read(std::string& out, std::size_t limit = SIZE_MAX);

private:
    Status status_ = Status::kCannotOpen;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace Brova
