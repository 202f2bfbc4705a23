#pragma once

#include <cstddef>
#include <string>

namespace Brova {

// Replaces a file only once its new content is complete, so that a failed or interrupted save
// never leaves a half-written file in place of a good one: the bytes go to a fresh temporary
// file in the target's directory, are flushed to disk, and that file is then renamed over the
// target in one step.
class AtomicFileWriter {
public:
    // Creates the temporary file; is_open() tells whether that worked.
    explicit AtomicFileWriter(const std::string& target);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    enum class Result {
        kDone,
        kWriteFailed,    // the data could not be written or flushed
        kTargetRefused,  // the target cannot be replaced (a directory, for example)
    };

    bool is_open() const { return fd_ >= 0; }
    // Writes all bytes, flushes them to disk and renames the file over the target. On failure
    // the target is untouched and the temporary file is removed.
    Result commit(const char* data, std::size_t size);

private:
    void discard();

    std::string target_;
    std::string temp_path_;
    int fd_ = -1;
};

}  // namespace Brova
