/*
 * Reads whole files as text and writes them through raw descriptors, so that each step's errno can
 * be reported. replace_file and append_file share one pattern: open, set the mode, write_all,
 * fsync, then close_checked, where the first step that fails stops the chain and is the one
 * returned. write_file puts logging on top of replace_file; the other writers leave the wording to
 * their callers.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "logging.hpp"

namespace QEL {

namespace {
// The errno argument is read at the call, before a later close or unlink can overwrite it.
FileWrite failure(FileWrite::Step step, int error)
{
    FileWrite r;
    r.failed = step;
    r.error = error;
    return r;
}

// A failed close can mean lost data (for example on network file systems), so it counts too.
FileWrite close_checked(int fd, FileWrite result)
{
    // The descriptor is closed whatever came before, but a close error is only reported when
    // nothing failed earlier, so the first cause is kept.
    if (::close(fd) != 0 && result.ok())
        return failure(FileWrite::closing, errno);
    return result;
}
}  // namespace

// An unreadable file and an empty one both give an empty string. getline drops the line end and
// the loop puts it back, so a last line without one gains it: "a\nb" comes back as "a\nb\n", 2
// lines.
std::string read_file(const std::string& path)
{
    QLOG(trace) << "reading " << path;
    std::string text;
    size_t lines = 0;
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
        text += line;
        text += '\n';
        ++lines;
    }
    QLOG(trace) << "read " << lines << " lines (" << text.size() << " bytes) from " << path;
    return text;
}

bool write_all(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // write may take less than asked: of 10 bytes it may accept 4, then p moves on by 4 and 6
        // are left. Empty text makes no call and succeeds.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The suffix goes on the full path, so the temporary file is in the same directory and rename can
// replace the target in one step. For process 1234, /etc/hosts gives /etc/hosts_1234.
std::string temporary_file_name(const std::string& path) { return path + "_" + std::to_string(getpid()); }

mode_t mode_of_existing(const std::string& path, mode_t otherwise)
{
    struct stat st {};
    // st_mode also holds the file type; the mask keeps the permission bits, so 0100644 becomes
    // 0644.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : otherwise;
}

FileWrite replace_file(const std::string& path, const std::string& text, mode_t mode)
{
    const std::string tmp = temporary_file_name(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return failure(FileWrite::opening, errno);
    // The umask may have taken bits off a mode that others rely on; set before the text goes in.
    FileWrite result;
    if (::fchmod(fd, mode) != 0)
        result = failure(FileWrite::setting_permissions, errno);
    else if (!write_all(fd, text))
        result = failure(FileWrite::writing, errno);
    else if (::fsync(fd) != 0)
        result = failure(FileWrite::flushing, errno);
    result = close_checked(fd, result);
    // Renaming comes only after a clean flush and close, so the old file is not given up for text
    // that may not have reached the disk.
    if (result.ok() && std::rename(tmp.c_str(), path.c_str()) != 0)
        result = failure(FileWrite::renaming, errno);
    if (!result.ok())
        ::unlink(tmp.c_str());
    return result;
}

bool write_file(const std::string& path, const std::string& text)
{
    const size_t line_count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    QLOG(trace) << "writing " << line_count << " lines (" << text.size() << " bytes) to " << path;
    // Only for the log lines: replace_file derives the same name from the path and process id.
    const std::string tmp = temporary_file_name(path);
    const FileWrite w = replace_file(path, text, mode_of_existing(path, 0644));
    const char* step = nullptr;
    switch (w.failed) {
    case FileWrite::none: return true;
    case FileWrite::opening:
        QLOG(error) << "error opening " << tmp << " for writing: " << std::strerror(w.error);
        return false;
    case FileWrite::renaming:
        QLOG(error) << "error renaming " << tmp << " to " << path << " (rc=-1)";
        return false;
    case FileWrite::writing: step = "writing"; break;
    case FileWrite::setting_permissions: step = "setting permissions of"; break;
    case FileWrite::flushing: step = "flushing"; break;
    case FileWrite::closing: step = "closing"; break;
    }
    // Only the cases that set step get here, so it is not null; the others have returned.
    QLOG(error) << "error " << step << " " << tmp << ": " << std::strerror(w.error) << " -- " << path
                << " left unchanged";
    return false;
}

FileWrite append_file(const std::string& path, const std::string& text, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return failure(FileWrite::opening, errno);
    FileWrite result;
    struct stat st {};
    // The size before the append is needed for the cut below, so the chain stops here when it
    // can't be had.
    if (::fstat(fd, &st) != 0)
        result = failure(FileWrite::opening, errno);
    // The text may be a secret: the file is owner-only before any of it goes in.
    else if (::fchmod(fd, mode) != 0)
        result = failure(FileWrite::setting_permissions, errno);
    else if (!write_all(fd, text))
        result = failure(FileWrite::writing, errno);
    else if (::fsync(fd) != 0)
        result = failure(FileWrite::flushing, errno);
    // Half a line (a key cut short on a full disk) would make the next start fail on it, or
    // read a different key: what went in goes again.
    if (result.failed == FileWrite::writing || result.failed == FileWrite::flushing) {
        // With 900 bytes before and 40 of 74 written, the file goes back to 900. Writing and
        // flushing can only fail after fstat worked, so st_size is valid.
        const int cut = ::ftruncate(fd, st.st_size);
        (void)cut;
    }
    return close_checked(fd, result);
}

}  // namespace QEL
