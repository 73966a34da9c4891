#pragma once
// Shared fixtures: a log capture to assert exact texts and levels, and a minimal hull.

#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hull.hpp"

namespace QEL {
namespace test {

// Captures every record as "<severity>: <message>" lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;
    bool contains(const std::string& needle) const;
    // Number of records with exactly this severity whose message contains `needle`.
    int count(const std::string& severity, const std::string& needle) const;
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// A hull with no program behind it, for code that reaches Hull::get().
class TestHull : public Hull {
public:
    explicit TestHull(EMode m = EMode::server);
    ~TestHull() override;
    using Hull::connection_failed;
    using Hull::processComm;
    void run_second_stage() override {}
    void processComm(const TConnPtr&, NetBuffer*, const CommHeader1*, ECommType t) override { last_type = t; ++messages; }
    void connection_failed(const TConnPtr& c) override { failed.push_back(c); }

    ECommType last_type = ECommType::unknown;
    int messages = 0;
    std::vector<TConnPtr> failed;
};

// A dotted-quad address; fails the current test when the text does not parse.
IPv4 ip(const std::string& text);

// A fresh random uuid.
UUID random_uuid();

// Gives this process a private, empty /var/cache (a tmpfs in a mount namespace of its own), so
// that cache files written by the code under test never reach the machine's, nor those of a
// test binary running beside. Needs root. Returns the failure's text, empty on success.
std::string private_var_cache();

// A full file system for a test: a tmpfs of `pages` memory pages on a fresh temporary directory
// (mounted in a mount namespace of this process's own, so the machine's mounts are untouched),
// holding `file` with `text` (padded with a comment line to a whole page, so that not one more
// byte fits after it) and a filler file that takes every page left. Needs root; unmounted and
// removed on destruction. failure() is empty when it is ready.
class FullFileSystem {
public:
    FullFileSystem(size_t pages, const std::string& file, const std::string& text);
    ~FullFileSystem();
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;
    const std::string& failure() const { return failure_; }
    // The file's path and the text it was given (with its padding).
    const std::string& path() const { return path_; }
    const std::string& text() const { return text_; }

private:
    std::string dir_, path_, text_, failure_;
    bool mounted_ = false;
};

// Caps the size of the files this process may write while alive: a write beyond it fails with
// EFBIG, as one on a full disk fails with ENOSPC. The signal that comes with it is ignored.
// The cap holds for every file of the process (log files too): keep the scope short.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit old_limit {};
    sighandler_t old_handler;
};

// Sets up the process cipher with a fixed key and IV; reset on destruction.
class CipherScope {
public:
    CipherScope();
    ~CipherScope();
};

}  // namespace test
}  // namespace QEL
