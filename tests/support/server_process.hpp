#pragma once
// Runs a real qel_server as a child process for protocol tests and benchmarks.
//
// The child gets its own mount namespace in which <dir>/cache is bind-mounted onto /var/cache,
// so the tracker cache (always written to /var/cache/qel/) lands in <dir>/cache/qel/ and a
// restarted server in a new child with the same bind sees the same file.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QEL {
namespace test {

// The fixed key and IV that test::CipherScope installs in the test process; the server's
// configuration file carries the same values.
extern const char* const TEST_CIPHER_IV;
extern const char* const TEST_CIPHER_KEY;
extern const char* const TEST_SERVER_UUID;

// A new empty directory under /tmp; the caller removes it with remove_tree.
std::string make_temp_dir(const std::string& prefix);
void remove_tree(const std::string& path);
std::string read_whole_file(const std::string& path);
// A loopback TCP port that was free a moment ago (bound to 127.0.0.1:0, then released).
uint16_t pick_free_port();

struct ServerOptions {
    std::string network = "192.168.43.0/24";
    bool sequential = false;
    std::vector<std::string> extra_arguments;
};

// CPU time and resident memory of a process, from /proc.
struct ProcessSample {
    double cpu_seconds = 0;  // user + system
    long rss_kib = 0;        // VmRSS
};
ProcessSample sample_process(pid_t pid);

class ServerProcess {
public:
    ServerProcess(std::string server_path, std::string dir);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Writes the configuration file on first use, starts the server on a fresh port and waits
    // for "running IO loop" in the log written by this start. False (with `error`) on failure.
    bool start(const ServerOptions& options, std::chrono::milliseconds ready_timeout, std::string* error);
    // SIGTERM, then a bounded wait, then SIGKILL. Returns the exit status, or -1 when the
    // process ended by a signal or had to be killed, or -2 when it was not running.
    int stop(std::chrono::milliseconds timeout);
    // Ends the child at once without waiting for an orderly stop (watchdog use).
    void kill_now();
    bool running();

    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string log_path() const { return dir_ + "/s.log"; }
    std::string cache_path() const;
    std::string log_text() const { return read_whole_file(log_path()); }
    // Log text written since the latest start.
    std::string log_since_start() const;

    // True once the log (since the latest start) holds a line containing `needle`.
    bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const;
    // True once a record of `severity` about the link whose log-name suffix is `link_suffix`
    // (empty: any or no link) begins its message with `text`.
    bool wait_for_record(const std::string& severity, const std::string& link_suffix, const std::string& text,
                         std::chrono::milliseconds timeout) const;
    bool has_record(const std::string& severity, const std::string& link_suffix, const std::string& text) const;

private:
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

    std::string server_path_;
    std::string dir_;
    std::string network_address_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    size_t log_offset_ = 0;
};

// Fails the whole test process when a test overruns: runs `on_fire` (to end child processes),
// prints `what` and exits. Disarmed by destruction.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what, std::function<void()> on_fire);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool disarmed_ = false;
    std::thread thread_;
};

}  // namespace test
}  // namespace QEL
