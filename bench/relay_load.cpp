// Relay benchmark: N protocol-speaking clients on loopback join a freshly started qel_server
// and send each other data1 frames through it for a bounded time. Prints the relayed message
// and byte rates, the server's CPU time per GB relayed and its resident memory before and after.
//
// Usage: qel_relay_load [--server PATH] [--clients N] [--frames K] [--seconds T] [--size BYTES]
//                       [--window W]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "cipher.hpp"
#include "proto_client.hpp"
#include "relay_load.hpp"
#include "server_process.hpp"

using namespace QEL;
using namespace QEL::test;

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: qel_relay_load [--server PATH] [--clients N] [--frames K] [--seconds T] [--size BYTES] "
                 "[--window W]\n");
}

void init_cipher()
{
    StrMap config;
    config["cipher_iv"] = TEST_CIPHER_IV;
    config["cipher_key"] = TEST_CIPHER_KEY;
    Cipher::initialize(config, "/nonexistent/qel-bench.conf");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string server_path = QEL_SERVER_PATH;
    LoadConfig config;
    config.clients = 100;
    config.frames_per_client = 5000;
    config.frame_bytes = 1400;
    config.window = 2;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char* value = argv[++i];
        if (arg == "--server")
            server_path = value;
        else if (arg == "--clients")
            config.clients = std::strtoul(value, nullptr, 10);
        else if (arg == "--frames")
            config.frames_per_client = std::strtoul(value, nullptr, 10);
        else if (arg == "--seconds")
            seconds = std::strtod(value, nullptr);
        else if (arg == "--size")
            config.frame_bytes = std::strtoul(value, nullptr, 10);
        else if (arg == "--window")
            config.window = std::strtoul(value, nullptr, 10);
        else {
            usage();
            return 2;
        }
    }
    if (config.clients < 2 || config.clients > 250 || config.frame_bytes < 16 || config.frame_bytes > MAX_FRAME_SIZE ||
        seconds <= 0 || seconds > 600 || config.window == 0) {
        std::fprintf(stderr, "out of range: 2..250 clients, 16..%zu bytes, 0..600 seconds, window >= 1\n",
                     MAX_FRAME_SIZE);
        return 2;
    }
    config.send_time = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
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
        Watchdog watchdog(std::chrono::seconds(static_cast<long>(seconds) + 180), "relay benchmark",
                          [&server] { server.kill_now(); });
        std::string error;
        if (!server.start(ServerOptions(), std::chrono::seconds(10), &error)) {
            std::fprintf(stderr, "cannot start the server: %s\n", error.c_str());
            remove_tree(dir);
            return 1;
        }
        config.port = server.port();
        const ProcessSample at_start = sample_process(server.pid());
        ProcessSample relay_start, relay_end, driver_start, driver_end;
        const LoadResult r = run_relay_load(config, [&](const std::string& phase) {
            const bool starting = phase == "relay-start";
            (starting ? relay_start : relay_end) = sample_process(server.pid());
            (starting ? driver_start : driver_end) = sample_process(::getpid());
        });
        const bool alive = server.running();
        const int exit_status = server.stop(std::chrono::seconds(10));

        const double cpu = relay_end.cpu_seconds - relay_start.cpu_seconds;
        const double gb = static_cast<double>(r.wire_bytes_delivered) / 1e9;
        std::printf("clients:                 %zu joined of %zu, %zu distinct addresses, join took %.2f s\n", r.joined,
                    config.clients, r.addresses.size(), r.join_seconds);
        std::printf("frames:                  %llu sent, %llu delivered, %llu misdelivered, %llu duplicated, "
                    "%llu altered\n",
                    static_cast<unsigned long long>(r.frames_sent), static_cast<unsigned long long>(r.frames_delivered),
                    static_cast<unsigned long long>(r.misdelivered), static_cast<unsigned long long>(r.duplicates),
                    static_cast<unsigned long long>(r.altered));
        std::printf("frame size:              %zu bytes (%zu on the wire), window %zu per client\n", config.frame_bytes,
                    length_including_pkcs_padding(config.frame_bytes + 32), config.window);
        std::printf("relay time:              %.2f s\n", r.relay_seconds);
        if (r.relay_seconds > 0) {
            std::printf("relayed messages/s:      %.0f\n", static_cast<double>(r.frames_delivered) / r.relay_seconds);
            std::printf("relayed MB/s:            %.2f (ciphertext out of the server)\n",
                        static_cast<double>(r.wire_bytes_delivered) / 1e6 / r.relay_seconds);
        }
        std::printf("server CPU while relaying: %.2f s (%.0f%% of one core)\n", cpu,
                    r.relay_seconds > 0 ? 100.0 * cpu / r.relay_seconds : 0.0);
        if (gb > 0)
            std::printf("server CPU per GB relayed: %.2f s\n", cpu / gb);
        // The clients run in this process on the same cores; when they are busier than the server,
        // they are what limits the rates above.
        std::printf("load driver CPU:         %.2f s (%.0f%% of one core)\n",
                    driver_end.cpu_seconds - driver_start.cpu_seconds,
                    r.relay_seconds > 0 ? 100.0 * (driver_end.cpu_seconds - driver_start.cpu_seconds) / r.relay_seconds
                                        : 0.0);
        std::printf("server RSS:              %ld KiB at start, %ld KiB before relaying, %ld KiB after\n",
                    at_start.rss_kib, relay_start.rss_kib, relay_end.rss_kib);
        std::printf("server exit status:      %d%s\n", exit_status, alive ? "" : " (had stopped by itself)");
        if (!r.error.empty())
            std::printf("error:                   %s\n", r.error.c_str());
        const bool ok = r.error.empty() && alive && exit_status == 0 && r.addresses.size() == config.clients &&
                        r.frames_delivered == r.frames_sent;
        std::printf("result:                  %s\n", ok ? "ok" : "FAILED");
        status = ok ? 0 : 1;
    }
    Cipher::reset();
    remove_tree(dir);
    return status;
}
