#pragma once
// The one way QEL writes a file: a whole file is replaced through a temporary file (created
// with its final mode, written, flushed to disk, then renamed over the old one), and lines are
// appended to the configuration file whole or not at all. Both say which step failed; the
// callers word it in their own log lines.

#include <sys/types.h>

#include <string>

namespace QEL {

// The outcome of replace_file or append_file.
struct FileWrite {
    enum Step { none, opening, writing, setting_permissions, flushing, closing, renaming };
    Step failed = none;
    int error = 0;  // errno of the failed step
    bool ok() const { return failed == none; }
};

// Lines of the file, each ending in "\n"; empty when unreadable.
std::string read_file(const std::string& path);

// The temporary file that replaces `path`: named per process, so that two programs replacing
// the same file never write into one temporary file.
std::string temporary_file_name(const std::string& path);
// Replaces `path` by `text` through temporary_file_name(path), created with `mode`: a reader
// sees the old file or the new one, never a part. On failure the original is untouched and the
// temporary file is gone.
FileWrite replace_file(const std::string& path, const std::string& text, mode_t mode);
// The mode of `path`, or `otherwise` when there is none: a replacement keeps the mode of what it
// replaces (a world-readable hosts file stays so whatever our umask is).
mode_t mode_of_existing(const std::string& path, mode_t otherwise);
// replace_file keeping the original's mode (0644 for a new file), logging what failed.
// Returns false (after logging) when the original was left alone.
bool write_file(const std::string& path, const std::string& text);

// Appends `text` to `path` (created when missing), whose mode becomes `mode` before any of the
// text goes in, and flushes it to disk. On failure what went in is cut off again: the file holds
// all of `text` or none of it.
FileWrite append_file(const std::string& path, const std::string& text, mode_t mode);

// Writes all of `text` to `fd`, resuming after short writes; false with errno set on failure.
bool write_all(int fd, const std::string& text);

}  // namespace QEL
