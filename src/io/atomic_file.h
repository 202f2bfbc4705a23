#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace Brova {

// Replaces a file only once its new content is complete, so that a failed or interrupted save
// never leaves a half-written file in place of a good one: the bytes go to a fresh temporary
// file in the target's directory, are flushed to disk, and that file is then renamed over the
// target in one step, with the permissions (and, for root, the owner) of the file it replaces.
//
// What the target names decides the route: a symbolic link is followed to the file it names
// (the link stays a link); a device or FIFO is written straight through, since renaming over
// it would replace the node itself (a FIFO nobody reads is refused rather than waited on); a
// directory is refused. Where the file system allows, the temporary file has no name until the
// data is on disk (O_TMPFILE): a writer killed while writing leaves nothing behind. Named
// temporary files left by writers that were killed are removed by the next save into the same
// directory.
class AtomicFileWriter {
public:
    // Opens the temporary file (or the device); is_open() tells whether that worked.
    explicit AtomicFileWriter(const std::string& target);
    // Removes the temporary file unless finish() succeeded.
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    enum class Result {
        kDone,
        kWriteFailed,    // the data could not be written or flushed
        kTargetRefused,  // the target cannot be replaced
    };

    bool is_open() const { return fd_ >= 0; }
    // The open descriptor, for writers that place their bytes themselves (with pwrite).
    int fd() const { return fd_; }
    // Writes all bytes, then finish(). On failure the target is untouched.
    Result commit(const char* data, std::size_t size);
    // Flushes the bytes written through fd() to disk and renames the file over the target. On
    // failure the target is untouched and the temporary file is removed.
    Result finish();
    // Drops what was written; the target stays as it was.
    void discard();

private:
    void open_direct();
    void open_temporary(const std::string& directory);
    bool open_unnamed(const std::string& directory);
    bool name_unnamed();

    std::string target_;  // after following symbolic links
    std::string temp_path_;
    std::string directory_;
    int fd_ = -1;
    bool unnamed_ = false;  // an O_TMPFILE file: named only just before the rename
    bool direct_ = false;   // writing into a device or FIFO rather than a temporary file
    bool keep_mode_ = false;
    mode_t mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace Brova
