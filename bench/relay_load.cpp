// Relay benchmark: protocol-speaking clients on loopback join a freshly started qel_server and
// send data1 frames through it in F one-way flows (flow k: client k -> client k + clients/2)
// for a bounded time, driven by several event loops (threads) so that the server, not the
// driver, is the limit. The server can be pinned to one CPU and the loops to others; then the
// relayed rate per second of server CPU is what one server core carries. Prints the relayed
// message and byte rates over the measured time, the server's CPU per GB relayed, how busy the
// server's core and each driver loop were, and whether the server or the driver was the limit.
//
// Usage: qel_relay_load [--server PATH] [--flows F] [--clients N] [--seconds T] [--warmup T]
//                       [--size BYTES] [--window W] [--threads N] [--server-cpu C]
//                       [--driver-cpus LIST] [--pin-loops yes|no] [--attach COMMAND]
//   --driver-cpus keeps the driver's loops on those CPUs (the scheduler places them there);
//   --pin-loops yes pins loop i to the i-th of them.
//   --attach runs COMMAND (through /bin/sh, "{pid}" replaced by the server's pid) for the
//   measured time and ends it with SIGINT, e.g. --attach 'perf record -g -p {pid} -o p.data'.

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cipher.hpp"
#include "net_buffer.hpp"
#include "proto_client.hpp"
#include "relay_load.hpp"
#include "server_process.hpp"

extern char** environ;

using namespace QEL;
using namespace QEL::test;

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: qel_relay_load [--server PATH] [--flows F] [--clients N] [--seconds T] [--warmup T] "
                 "[--size BYTES] [--window W] [--threads N] [--server-cpu C] [--driver-cpus LIST] "
                 "[--pin-loops yes|no] [--attach COMMAND]\n");
}

// The one place that knows how the process cipher is set up.
void init_cipher()
{
    StrMap config;
    config["cipher_iv"] = TEST_CIPHER_IV;
    config["cipher_key"] = TEST_CIPHER_KEY;
    Cipher::initialize(config, "/nonexistent/qel-bench.conf");
}

// "0-3,6" -> 0 1 2 3 6; empty on a malformed list.
std::vector<int> parse_cpu_list(const std::string& text)
{
    std::vector<int> cpus;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        int first = 0, last = 0;
        char dash = 0;
        std::stringstream p(part);
        if (!(p >> first))
            return {};
        last = first;
        if (p >> dash && (dash != '-' || !(p >> last)))
            return {};
        if (first < 0 || last < first || last >= CPU_SETSIZE)
            return {};
        for (int c = first; c <= last; ++c)
            cpus.push_back(c);
    }
    return cpus;
}

// Pins every thread of the process to `cpu`; false when one could not be pinned.
bool pin_process(pid_t pid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool ok = true;
    size_t pinned = 0;
    while (const dirent* e = ::readdir(d)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid <= 0)
            continue;
        ok = ok && ::sched_setaffinity(tid, sizeof(set), &set) == 0;
        ++pinned;
    }
    ::closedir(d);
    return ok && pinned > 0;
}

// Busy and all time of one CPU since boot, in clock ticks (from /proc/stat).
struct CoreTicks {
    unsigned long long busy = 0, total = 0;
};
CoreTicks core_ticks(int cpu)
{
    CoreTicks t;
    std::ifstream in("/proc/stat");
    const std::string name = "cpu" + std::to_string(cpu);
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream s(line);
        std::string first;
        s >> first;
        if (first != name)
            continue;
        unsigned long long v[8] = {};
        for (unsigned long long& x : v)
            s >> x;
        // user nice system idle iowait irq softirq steal
        t.total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
        t.busy = t.total - v[3] - v[4];
        break;
    }
    return t;
}

// A command that runs beside the measured time: started through /bin/sh, ended with SIGINT.
class Attached {
public:
    bool start(const std::string& command)
    {
        const std::string line = "exec " + command;
        const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
        return ::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0;
    }
    // SIGINT, up to 30 s for it to write what it gathered, then SIGKILL. Returns its status.
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGINT);
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    ~Attached() { stop(); }

private:
    pid_t pid_ = -1;
};

std::string replace_all(std::string text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string server_path = QEL_SERVER_PATH;
    LoadConfig config;
    config.flows = 1;
    config.clients = 0;
    config.frame_bytes = 1400;
    config.window = 0;
    config.threads = 0;
    config.frames_per_client = 100000000;
    double seconds = 10, warmup = 2;
    int server_cpu = -1;
    std::vector<int> driver_cpus;
    std::string attach;
    bool pin_loops = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char* value = argv[++i];
        if (arg == "--server")
            server_path = value;
        else if (arg == "--flows")
            config.flows = std::strtoul(value, nullptr, 10);
        else if (arg == "--clients")
            config.clients = std::strtoul(value, nullptr, 10);
        else if (arg == "--seconds")
            seconds = std::strtod(value, nullptr);
        else if (arg == "--warmup")
            warmup = std::strtod(value, nullptr);
        else if (arg == "--size")
            config.frame_bytes = std::strtoul(value, nullptr, 10);
        else if (arg == "--window")
            config.window = std::strtoul(value, nullptr, 10);
        else if (arg == "--threads")
            config.threads = std::strtoul(value, nullptr, 10);
        else if (arg == "--server-cpu")
            server_cpu = std::atoi(value);
        else if (arg == "--driver-cpus") {
            driver_cpus = parse_cpu_list(value);
            if (driver_cpus.empty()) {
                std::fprintf(stderr, "--driver-cpus: a list such as 0-3,6\n");
                return 2;
            }
        } else if (arg == "--pin-loops")
            pin_loops = std::string(value) == "yes";
        else if (arg == "--attach")
            attach = value;
        else {
            usage();
            return 2;
        }
    }
    // A /24 overlay has room for 254 clients: up to 125 flows are disjoint pairs, more share
    // 250 clients (each then sends one flow and receives another).
    if (config.clients == 0)
        config.clients = std::min<size_t>(2 * config.flows, 250);
    // Enough frames in flight to keep the server busy, and never more than a link's queue holds
    // (2048 data frames), where the server would drop.
    if (config.window == 0)
        config.window = std::max<size_t>(16, std::min<size_t>(512, 2048 / std::max<size_t>(config.flows, 1)));
    if (config.threads == 0)
        config.threads = std::min<size_t>(8, driver_cpus.empty() ? 4 : driver_cpus.size());
    config.threads = std::min(config.threads, config.clients);
    if (config.flows < 1 || config.flows > 250 || config.clients < config.flows || config.clients > 250 ||
        config.clients % 2 != 0 || seconds <= 0 || seconds > 600 || warmup < 0 || warmup > 60 ||
        config.window > 2048 || config.threads > 64 || (server_cpu >= 0 && server_cpu >= CPU_SETSIZE)) {
        std::fprintf(stderr, "out of range: 1..250 flows on an even number of clients (at least one per flow, at most "
                             "250), 0..600 seconds, 0..60 s warm-up, window up to 2048, up to 64 threads\n");
        return 2;
    }
    if (pin_loops)
        config.cpus = driver_cpus;
    config.warmup = std::chrono::milliseconds(static_cast<long>(warmup * 1000));
    config.send_time = std::chrono::milliseconds(static_cast<long>((warmup + seconds) * 1000));
    config.drain_timeout = std::chrono::seconds(10);
    config.join_timeout = std::chrono::seconds(60);

    quiet_logging();
    init_cipher();
    const std::string dir = make_temp_dir("qel-bench");
    if (dir.empty()) {
        std::fprintf(stderr, "cannot create a temporary directory\n");
        return 1;
    }
    int status = 1;
    {
        ServerProcess server(server_path, dir);
        // Join, relay, drain and stop are each bounded; this is the backstop for all of them.
        Watchdog watchdog(std::chrono::seconds(static_cast<long>(warmup + seconds) + 180), "relay benchmark",
                          [&server] { server.kill_now(); });
        std::string error;
        if (!server.start(ServerOptions(), std::chrono::seconds(10), &error)) {
            std::fprintf(stderr, "cannot start the server: %s\n", error.c_str());
            remove_tree(dir);
            return 1;
        }
        if (server_cpu >= 0 && !pin_process(server.pid(), server_cpu)) {
            std::fprintf(stderr, "cannot pin the server to CPU %d\n", server_cpu);
            server.stop(std::chrono::seconds(10));
            remove_tree(dir);
            return 1;
        }
        if (!driver_cpus.empty()) {
            // The calling thread mostly sleeps; it stays off the server's CPU all the same.
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int c : driver_cpus)
                CPU_SET(c, &set);
            ::sched_setaffinity(0, sizeof(set), &set);
        }
        config.port = server.port();
        const ProcessSample at_start = sample_process(server.pid());
        ProcessSample measure_start, measure_end, before_relay, after_relay;
        CoreTicks core_start, core_end;
        Attached attached;
        bool attach_failed = false;
        const LoadResult r = run_relay_load(config, [&](const std::string& phase) {
            if (phase == "relay-start") {
                before_relay = sample_process(server.pid());
            } else if (phase == "measure-start") {
                if (!attach.empty())
                    attach_failed = !attached.start(replace_all(attach, "{pid}", std::to_string(server.pid())));
                measure_start = sample_process(server.pid());
                if (server_cpu >= 0)
                    core_start = core_ticks(server_cpu);
            } else if (phase == "measure-end") {
                measure_end = sample_process(server.pid());
                if (server_cpu >= 0)
                    core_end = core_ticks(server_cpu);
                if (!attach.empty())
                    attached.stop();
            } else if (phase == "relay-end") {
                after_relay = sample_process(server.pid());
            }
        });
        const bool alive = server.running();
        const int exit_status = server.stop(std::chrono::seconds(10));

        const double t = r.measured_seconds;
        const double cpu = measure_end.cpu_seconds - measure_start.cpu_seconds;
        const double gb = static_cast<double>(r.measured_wire_bytes) / 1e9;
        const double gbps = t > 0 ? 8 * gb / t : 0;
        const double msgs = t > 0 ? static_cast<double>(r.measured_frames) / t : 0;
        const double server_share = t > 0 ? cpu / t : 0;
        const double cpu_per_gb = gb > 0 ? cpu / gb : 0;
        const double per_core = cpu > 0 ? 8 * gb / cpu : 0;
        double loop_max = 0, loop_sum = 0;
        for (double c : r.loop_cpu_seconds) {
            loop_max = std::max(loop_max, t > 0 ? c / t : 0);
            loop_sum += t > 0 ? c / t : 0;
        }
        const double loop_mean = r.loop_cpu_seconds.empty() ? 0 : loop_sum / static_cast<double>(r.loop_cpu_seconds.size());
        const double core_busy = core_end.total > core_start.total
                                     ? static_cast<double>(core_end.busy - core_start.busy) /
                                           static_cast<double>(core_end.total - core_start.total)
                                     : 0;
        // The driver is the limit when one of its loops is near a whole core; the server is when
        // it takes its core, the driver being below that.
        const char* verdict = loop_max >= 0.8 ? "driver-bound" : server_share >= 0.9 ? "server-bound" : "not saturated";
        const size_t wire = length_including_pkcs_padding(config.frame_bytes + 32);

        std::printf("flows:                   %zu on %zu clients (flow k: client k -> client k + %zu), %zu joined, "
                    "%zu distinct addresses, join took %.2f s\n",
                    config.flows, config.clients, config.clients / 2, r.joined, r.addresses.size(), r.join_seconds);
        std::printf("frame size:              %zu bytes (%zu on the wire), window %zu frames per flow\n",
                    config.frame_bytes, wire, config.window);
        std::printf("frames:                  %llu sent, %llu delivered, %llu misdelivered, %llu duplicated, "
                    "%llu out of order, %llu altered\n",
                    static_cast<unsigned long long>(r.frames_sent), static_cast<unsigned long long>(r.frames_delivered),
                    static_cast<unsigned long long>(r.misdelivered), static_cast<unsigned long long>(r.duplicates),
                    static_cast<unsigned long long>(r.out_of_order), static_cast<unsigned long long>(r.altered));
        std::printf("measured:                %.2f s after %.1f s of warm-up\n", t, warmup);
        std::printf("relayed:                 %.3f Gbit/s, %.0f messages/s (ciphertext out of the server)\n", gbps,
                    msgs);
        std::printf("server CPU:              %.2f s (%.0f%% of one core), %.3f s per GB relayed, %.3f Gbit/s per "
                    "server core\n",
                    cpu, 100 * server_share, cpu_per_gb, per_core);
        if (server_cpu >= 0)
            std::printf("server's CPU %d:          %.0f%% busy (%.0f%% of it not the server)\n", server_cpu,
                        100 * core_busy, std::max(0.0, 100 * (core_busy - server_share)));
        std::printf("driver:                  %zu loops%s, busiest %.0f%% of a core, mean %.0f%%\n", config.threads,
                    pin_loops ? " (each pinned to its CPU)" : driver_cpus.empty() ? "" : " (on the driver's CPUs)",
                    100 * loop_max, 100 * loop_mean);
        std::printf("limit:                   %s\n", verdict);
        std::printf("server RSS:              %ld KiB at start, %ld KiB before relaying, %ld KiB after\n",
                    at_start.rss_kib, before_relay.rss_kib, after_relay.rss_kib);
        std::printf("server exit status:      %d%s\n", exit_status, alive ? "" : " (had stopped by itself)");
        if (attach_failed)
            std::printf("error:                   the attached command did not start\n");
        if (!r.error.empty())
            std::printf("error:                   %s\n", r.error.c_str());
        const bool ok = r.error.empty() && alive && exit_status == 0 && r.addresses.size() == config.clients &&
                        r.frames_delivered == r.frames_sent && t > 0 && !attach_failed;
        // One line for scripts.
        std::printf("RESULT flows=%zu clients=%zu size=%zu wire=%zu window=%zu loops=%zu seconds=%.2f gbps=%.4f "
                    "msgs=%.0f server_cpu=%.3f cpu_per_gb=%.4f gbps_per_core=%.4f core_busy=%.3f loop_max=%.3f "
                    "loop_mean=%.3f verdict=%s ok=%d\n",
                    config.flows, config.clients, config.frame_bytes, wire, config.window, config.threads, t, gbps, msgs,
                    server_share, cpu_per_gb, per_core, core_busy, loop_max, loop_mean,
                    std::string(verdict) == "not saturated" ? "not-saturated" : verdict, ok ? 1 : 0);
        if (!ok) {
            // The server's own account of what went wrong: its first warnings and errors.
            std::stringstream log(server.log_text());
            std::vector<std::string> lines;
            for (std::string line; std::getline(log, line);)
                if (line.find("] warning  - ") != std::string::npos || line.find("]   error  - ") != std::string::npos ||
                    line.find("]   fatal  - ") != std::string::npos)
                    lines.push_back(line);
            for (size_t i = 0; i < lines.size() && i < 10; ++i)
                std::printf("server log:              %s\n", lines[i].c_str());
        }
        std::printf("result:                  %s\n", ok ? "ok" : "FAILED");
        status = ok ? 0 : 1;
    }
    Cipher::reset();
    remove_tree(dir);
    return status;
}
