/*
 * Starts a server binary as a child in its own mount namespace and follows it from outside,
 * through its log file and its exit status. start() notes how long the log already is, forks, and
 * waits for the ready line; the log queries read from that offset on, so lines of earlier runs do
 * not match. Waits for the log go through wait_until, which repeats a check on each wake-up, and
 * waits for the child's end go through wait_for_exit, both with a deadline. The shared state is
 * pid_: it is positive from the fork until the child has been dealt with by stop() or by a failed
 * start-up, and a new start() is refused until then.
 */
#include "server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proto_client.hpp"

namespace QEL {
namespace test {

const char* const TEST_CIPHER_IV = "000102030405060708090a0b0c0d0e0f";
const char* const TEST_CIPHER_KEY = "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";
const char* const TEST_SERVER_UUID = "5e2f0000-0000-4000-8000-00000000a001";

namespace {

using Clock = std::chrono::steady_clock;

// Right-aligns the name in eight columns: "error" gets three spaces in front, while "critical",
// already eight long, stays as it is.
std::string padded_severity(const std::string& severity)
{
    return severity.size() >= 8 ? severity : std::string(8 - severity.size(), ' ') + severity;
}

// A log record's message as the file sink writes it: "...]<severity, 8 wide>  - <message>".
bool record_in(const std::string& log, const std::string& severity, const std::string& link_suffix,
               const std::string& text)
{
    // For "error" this is "]   error  - ". With the bracket and the padding included, the word
    // "error" inside a message does not count as a severity.
    const std::string marker = "]" + padded_severity(severity) + "  - ";
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t pos = line.find(marker);
        if (pos == std::string::npos)
            continue;
        const std::string message = line.substr(pos + marker.size());
        // Without a suffix the text must stand at the very start of the message; finding it
        // further in is no match.
        if (link_suffix.empty()) {
            if (message.compare(0, text.size(), text) == 0)
                return true;
            continue;
        }
        // With a suffix the message must begin with one or more digits, then the suffix, then
        // directly the text. Suffix "-x: " with text "joined" matches "17-x: joined", but not "-x:
        // joined". The last comparison runs only after the suffix matched, so its start position
        // is within the message.
        size_t i = 0;
        while (i < message.size() && std::isdigit(static_cast<unsigned char>(message[i])))
            ++i;
        if (i > 0 && message.compare(i, link_suffix.size(), link_suffix) == 0 &&
            message.compare(i + link_suffix.size(), text.size(), text) == 0)
            return true;
    }
    return false;
}

// Waits for a child to end, by pidfd where the kernel has it.
bool wait_for_exit(pid_t pid, Clock::time_point deadline, int& status)
{
#ifdef SYS_pidfd_open
    // A kernel without this call gives -1, which selects the sleeping branch of the loop below.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    const int pidfd = -1;
#endif
    for (;;) {
        // The child is checked before the deadline, so one that has already ended is reaped even
        // if no time is left.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child to wait for, for example because it was reaped
        // earlier. That ends the wait too, but returns false and leaves status without a result.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (pidfd >= 0)
                ::close(pidfd);
            return r == pid;
        }
        const int left = remaining_ms(deadline);
        if (left == 0)
            break;
        // A pidfd turns readable when the process ends, and the next round then reaps it. Without
        // one, the loop looks again after at most 5 ms.
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(left, 5) * 1000));
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return false;
}

}  // namespace

std::string make_temp_dir(const std::string& prefix)
{
    // mkdtemp writes the chosen name over the six X characters, so it needs this writable buffer.
    // An empty result tells the caller that no directory was made.
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(&templ[0]))
        return std::string();
    return templ;
}

void remove_tree(const std::string& path)
{
    // Passing an error code keeps remove_all from throwing for file system errors. The empty path
    // that a failed make_temp_dir returns is skipped.
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove_all(path, ignored);
}

// A file that cannot be opened reads as an empty string; sample_process relies on this when the
// process is already gone and then returns zeros.
std::string read_whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. Zero means
// failure.
uint16_t pick_free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

ProcessSample sample_process(pid_t pid)
{
    ProcessSample s;
    const std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name is in parentheses and may itself hold spaces or a ")", so the last one is
    // searched for and fields are counted from there.
    const size_t close_paren = stat.rfind(')');
    if (close_paren != std::string::npos) {
        // After the command name: state (field 3) ... utime (14), stime (15).
        std::istringstream in(stat.substr(close_paren + 1));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14)
                utime = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15)
                stime = std::strtoull(field.c_str(), nullptr, 10);
        }
        // The two times are in clock ticks: at 100 ticks per second, 150 user and 50 system ticks
        // give 2.0 seconds.
        s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::istringstream status(read_whole_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            s.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    return s;
}

ServerProcess::ServerProcess(std::string server_path, std::string dir)
    : server_path_(std::move(server_path)), dir_(std::move(dir))
{
}

ServerProcess::~ServerProcess()
{
    // A child that stop() has not collected is killed and then reaped, so that it does not stay
    // behind as a zombie.
    if (pid_ > 0) {
        kill_now();
        int status = 0;
        wait_for_exit(pid_, Clock::now() + std::chrono::seconds(5), status);
    }
}

std::string ServerProcess::cache_path() const { return dir_ + "/cache/qel/" + network_address_ + ".cache"; }

std::string ServerProcess::log_since_start() const
{
    std::ifstream in(log_path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(log_offset_));
    std::ostringstream os;
    if (in)
        os << in.rdbuf();
    return os.str();
}

bool ServerProcess::start(const ServerOptions& options, std::chrono::milliseconds ready_timeout, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    // A child that ended by itself still has its pid_ here, so stop() must be called before the
    // next start().
    if (pid_ > 0)
        return fail("server already running");
    const std::string conf = dir_ + "/s.conf";
    const std::string cache = dir_ + "/cache";
    const std::string out = dir_ + "/s.out";
    ::mkdir(cache.c_str(), 0755);
    if (::access(conf.c_str(), F_OK) != 0) {
        std::ofstream c(conf);
        c << "# protocol test server\n"
          << "server_uuid=" << TEST_SERVER_UUID << "\n"
          << "cipher_iv=" << TEST_CIPHER_IV << "\n"
          << "cipher_key=" << TEST_CIPHER_KEY << "\n";
        if (!c)
            return fail("cannot write " + conf);
    }
    ::chmod(conf.c_str(), 0600);
    {
        // The log must exist before wait_until adds its inotify watch, as a watch cannot be placed
        // on a missing file.
        std::ofstream touch(log_path(), std::ios::app);
    }
    log_offset_ = read_whole_file(log_path()).size();
    // Without a slash, find returns npos and the whole string is kept.
    network_address_ = options.network.substr(0, options.network.find('/'));
    port_ = pick_free_port();
    if (port_ == 0)
        return fail("no free port");

    std::vector<std::string> args = {server_path_, "--conf", conf, "--log", log_path(), "--upnptimeout", "0",
                                     "--port", std::to_string(port_), "--network", options.network};
    if (options.sequential)
        args.push_back("--sequential");
    args.insert(args.end(), options.extra_arguments.begin(), options.extra_arguments.end());
    // These pointers go into the strings of args, so args must not change from here until execv.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // Taken before the fork so the child can tell whether its parent died before the death signal
    // was armed; no signal would come then. That signal follows the thread that forked, so the
    // thread calling start() has to outlive the server.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return fail("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(125);
        // Mounts are made private before the bind mount below; with shared propagation it would
        // also appear outside the child's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(126);
        ::mkdir("/var/cache", 0755);
        if (::mount(cache.c_str(), "/var/cache", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(126);
        // The close-on-exec flag does not carry over to the copies dup2 makes, so descriptors 0 to
        // 2 survive execv and the originals do not.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (null_fd >= 0)
            ::dup2(null_fd, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    const bool ready = wait_until(
        [this] { return !running() || log_since_start().find("running IO loop") != std::string::npos; },
        ready_timeout);
    // The wait also succeeds when the child has ended, so this is tested before `ready`. running()
    // does not reap, which leaves the status for wait_for_exit.
    if (!running()) {
        int status = 0;
        wait_for_exit(pid_, Clock::now() + std::chrono::seconds(1), status);
        pid_ = -1;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 126)
            return fail("cannot give the server a private /var/cache (unshare and mount need root)");
        return fail("server ended during start-up with status " + std::to_string(code) + "; output: " +
                    read_whole_file(out));
    }
    // The child is left running with pid_ set; stop() or the destructor ends it.
    if (!ready)
        return fail("server did not log \"running IO loop\" in time");
    return true;
}

bool ServerProcess::running()
{
    if (pid_ <= 0)
        return false;
    // Must be zeroed: with WNOHANG and no ended child, waitid succeeds and si_pid stays 0, which
    // is read as still running.
    siginfo_t info{};
    // WNOWAIT: look without reaping, so that stop() still gets the status.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

int ServerProcess::stop(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return -2;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_for_exit(pid_, Clock::now() + timeout, status)) {
        ::kill(pid_, SIGKILL);
        wait_for_exit(pid_, Clock::now() + std::chrono::seconds(5), status);
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Leaves pid_ set, because the killed child still has to be reaped by stop() or the destructor.
void ServerProcess::kill_now()
{
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

bool ServerProcess::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    // The watch is placed before the first check, so a write that falls between a check and the
    // poll still wakes it. Without inotify the poll is a plain sleep of at most 100 ms.
    const int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (ino >= 0)
        ::inotify_add_watch(ino, log_path().c_str(), IN_MODIFY);
    bool result = false;
    for (;;) {
        // Checked before the deadline, so even a zero timeout gets one look, and a change during
        // the last poll still counts.
        if (done()) {
            result = true;
            break;
        }
        const int left = remaining_ms(deadline);
        if (left == 0)
            break;
        // The watch wakes us on every log write; the cap covers a process that ends silently.
        pollfd p{ino, POLLIN, 0};
        ::poll(&p, ino >= 0 ? 1 : 0, std::min(left, 100));
        char events[4096];
        // Unread events would make the next poll return at once; the non-blocking descriptor ends
        // this loop when the queue is empty.
        while (ino >= 0 && ::read(ino, events, sizeof(events)) > 0) {
        }
    }
    if (ino >= 0)
        ::close(ino);
    return result;
}

bool ServerProcess::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const
{
    return wait_until([&] { return log_since_start().find(needle) != std::string::npos; }, timeout);
}

bool ServerProcess::wait_for_record(const std::string& severity, const std::string& link_suffix,
                                    const std::string& text, std::chrono::milliseconds timeout) const
{
    return wait_until([&] { return record_in(log_since_start(), severity, link_suffix, text); }, timeout);
}

bool ServerProcess::has_record(const std::string& severity, const std::string& link_suffix,
                               const std::string& text) const
{
    return record_in(log_since_start(), severity, link_suffix, text);
}

Watchdog::Watchdog(std::chrono::seconds limit, std::string what, std::function<void()> on_fire)
{
    // Started in the body, when the mutex, condition variable and flag it uses have all been
    // constructed.
    thread_ = std::thread([this, limit, what, on_fire] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers a disarm that came before this wait began, and ignores spurious
        // wake-ups.
        if (cv_.wait_for(lock, limit, [this] { return disarmed_; }))
            return;
        // Runs on the watchdog's thread with mutex_ held, so a destructor entered meanwhile blocks
        // until the process exits.
        if (on_fire)
            on_fire();
        std::fprintf(stderr, "watchdog: %s overran %lld s; giving up\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        // Skips destructors and exit handlers, so ~ServerProcess does not run and any clean-up has
        // to be done in on_fire.
        std::_Exit(3);
    });
}

Watchdog::~Watchdog()
{
    {
        // Setting the flag under the lock keeps the notification from falling between the thread's
        // check and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

}  // namespace test
}  // namespace QEL
