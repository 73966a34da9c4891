#include "hull.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <typeinfo>

#include "cipher.hpp"
#include "logging.hpp"
#include "repeating_timer.hpp"
#include "service_notify.hpp"
#include "random_source.hpp"
#include "text.hpp"

namespace QEL {

std::string Hull::conf_filename = "/etc/qel.conf";
std::string Hull::log_filename;
std::string Hull::scorecard;
std::string Hull::gv_filename;
std::string Hull::network_str;
std::string Hull::addr;
uint16_t Hull::port = 0;
int Hull::upnp_timeout = 1000;
bool Hull::upnp_enabled = false;
bool Hull::sequential = false;
size_t Hull::socket_buffer = 0;
unsigned Hull::link_timeout = 30;
unsigned Hull::address_lease_days = 30;
LinkSecurity Hull::link_security = LinkSecurity::none;
std::string Hull::metrics_file;

namespace {
Hull* the_hull = nullptr;

// The event loop's own actions for SIGILL and SIGSEGV, called for a signal that was sent.
struct sigaction loop_action_ill {};
struct sigaction loop_action_segv {};

struct sigaction& loop_action(int n) { return n == SIGILL ? loop_action_ill : loop_action_segv; }

// SIGILL and SIGSEGV stop the program in order when a process sends them (kill -SEGV),
// but a genuine fault must end it: returning from the loop's handler would re-run the
// faulting instruction forever. Only async-signal-safe calls from here on.
void filter_fault(int n, siginfo_t* info, void* context)
{
    // SI_USER, SI_TKILL and SI_QUEUE are all <= 0; a fault carries a positive code.
    if (info && info->si_code <= 0) {
        const struct sigaction& loop = loop_action(n);
        if (loop.sa_flags & SA_SIGINFO)
            loop.sa_sigaction(n, info, context);
        else if (loop.sa_handler != SIG_DFL && loop.sa_handler != SIG_IGN)
            loop.sa_handler(n);
        return;
    }
    static const char segv_line[] = "FATAL!  Genuine fault: signal #11 (Segmentation fault); ending the process.\n";
    static const char ill_line[] = "FATAL!  Genuine fault: signal #4 (Illegal instruction); ending the process.\n";
    const char* line = n == SIGILL ? ill_line : segv_line;
    const size_t length = n == SIGILL ? sizeof(ill_line) - 1 : sizeof(segv_line) - 1;
    if (write(STDERR_FILENO, line, length) < 0) {
        // Nothing else can be done about a closed standard error here.
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(n, &fallback, nullptr);
    // Pending until the handler returns (the signal is blocked in here), then the default action ends us.
    raise(n);
}

// Puts filter_fault in front of the action the signal set just installed for `n`.
void install_fault_filter(int n)
{
    struct sigaction current {};
    if (sigaction(n, nullptr, &current) != 0)
        return;
    // Another hull's signal set may have left the filter in place already.
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == filter_fault)
        return;
    loop_action(n) = current;
    struct sigaction filter {};
    filter.sa_sigaction = filter_fault;
    filter.sa_flags = SA_SIGINFO | (current.sa_flags & SA_RESTART);
    sigfillset(&filter.sa_mask);
    sigaction(n, &filter, nullptr);
}
}  // namespace

Hull::Hull(EMode m, int c, char** v)
    : mode(m),
      mode_name(mode_to_string(m)),
      done(false),
      argc(c),
      argv(v),
      restart_delay(get_random(20, 60)),
      io(),
      signals(io),
      resolver(io),
      acceptor(io),
      connect_timer(io),
      stats_timer(io),
      upnp_timer(io),
      accept_retry_timer(io),
      link_watch_timer(io),
      watchdog_timer(io),
      start_time(std::time(nullptr))
{
    the_hull = this;
    NetBuffer::recycle_freed_buffers(true);
    initialize_logging(mode);
    QLOG(info) << "starting Linux QEL " << mode_name << " v" << QEL_VERSION;
    QLOG(debug) << "inner " << mode_name << " hull constructed";
}

Hull::~Hull()
{
    QLOG(debug) << "inner " << mode_name << " hull destruction in progress";
    done = true;
    stop_asio();
    // Completions of what was just cancelled see `done` and only release their handles.
    io.restart();
    try {
        io.poll();
    } catch (const std::exception& e) {
        QLOG(error) << "ignoring exception while draining the event loop: " << e.what();
    }
    Cipher::reset();
    NetBuffer::recycle_freed_buffers(false);
    if (std::time(nullptr) - start_time > 1)
        QLOG(info) << "QEL " << mode_name << " ran for " << get_approximate_time(start_time);
    QLOG(info) << "stopping Linux QEL " << mode_name << " v" << QEL_VERSION;
    the_hull = nullptr;
}

Hull& Hull::get()
{
    if (!the_hull)
        throw_runtime_error(__PRETTY_FUNCTION__, -1, "Cannot de-reference null QEL hull pointer.");
    return *the_hull;
}

void Hull::run_first_stage()
{
    try {
        start_signal_handling();
        if (getuid() != 0 && getgid() != 0 && geteuid() != 0 && getegid() != 0)
            QLOG(warning) << "QEL is not running as root -- this will likely cause permission problems and "
                             "prevent QEL from running correctly";
        if (!done) parse_options();
        if (!done) read_configuration_file();
        if (!done) {
            half_open_limits_now = half_open_limits(raise_open_files_limit());
            QLOG(info) << "links that have not said hello yet: at most " << half_open_limits_now.total
                       << " in all and " << half_open_limits_now.per_source << " per address";
        }
        if (!done) get_uuid();
        if (!done) setup_encryption_and_decryption();
        if (!done) start_stats_timer();
        if (!done) stats.roll();
        if (!done) run_second_stage();
        io.restart();
        stop_asio();
        io.poll();
        io.stop();
    } catch (const std::exception& e) {
        std::string type_name = typeid(e).name();
        if (!type_name.empty() && type_name[0] == '*')
            type_name.erase(0, 1);
        QLOG(fatal) << "FATAL!  Exiting due to " << cpp_demangle(type_name) << " exception:  " << e.what();
        first_stage_failed = true;
        io.stop();
    } catch (...) {
        QLOG(fatal) << "FATAL!  Exiting due to unknown exception.";
        first_stage_failed = true;
        io.stop();
    }
}

void Hull::stop_asio()
{
    done = true;
    boost::system::error_code ec;
    upnp_timer.cancel();
    connect_timer.cancel();
    stats_timer.cancel();
    accept_retry_timer.cancel();
    link_watch_timer.cancel();
    watchdog_timer.cancel();
    if (status_server)
        status_server->close();
    acceptor.cancel(ec);
    if (ec)
        io_error = ec;
    resolver.cancel();
    // By entry key rather than the link's uuid: a pending link's uuid may already be cleared.
    for (auto& entry : tracker.trk_map)
        if (entry.second.connection || entry.second.pending_connection)
            tracker.deactivate_entry(entry.first);
}

void Hull::start_signal_handling()
{
    QLOG(trace) << "setting up signal handling";
    signals.add(SIGABRT);
    signals.add(SIGINT);
    signals.add(SIGQUIT);
    signals.add(SIGILL);
    signals.add(SIGSEGV);
    signals.add(SIGTERM);
    install_fault_filter(SIGILL);
    install_fault_filter(SIGSEGV);
    signals.async_wait([this](const boost::system::error_code& ec, int n) {
        if (ec)
            return;
        const std::string text = "signal #" + std::to_string(n) + " (" + strsignal(n) + ")";
        QLOG(fatal) << "FATAL!  Signal handler called for " << text << ".";
        io_error = boost::system::error_code(-1, boost::system::generic_category());
        done = true;
        io.stop();
        QLOG(warning) << "io service has been stopped due to " << text;
    });
}

void Hull::run_cycles(const std::function<void()>& set_up)
{
    while (!done) {
        const auto cycle_start = std::chrono::steady_clock::now();
        set_up();
        // A hung loop stops these pings, and the manager restarts the program.
        const auto ping = watchdog_ping_interval(service_watchdog_usec());
        if (ping.count() > 0) {
            notify_service_alive();
            repeat_timer(watchdog_timer, done, std::chrono::duration_cast<std::chrono::steady_clock::duration>(ping),
                         [ping] {
                             notify_service_alive();
                             return std::chrono::duration_cast<std::chrono::steady_clock::duration>(ping);
                         });
        }
        notify_service_ready();
        if (!io_error) {
            QLOG(info) << "running IO loop";
            io.restart();
            io.run();
            // A loop that returns normally reports success, whatever handlers left in io_error.
            io_error.clear();
        }
        if (io_error)
            QLOG(error) << "QEL " << mode_name << " has failed: " << io_error.message();
        io_error.clear();
        if (done)
            return;
        wait_for_restart(cycle_start);
    }
}

void Hull::wait_for_restart(std::chrono::steady_clock::time_point cycle_start)
{
    const auto until = cycle_start + std::chrono::seconds(restart_delay);
    if (done || std::chrono::steady_clock::now() >= until)
        return;
    // Sleeping on the loop (not the thread) keeps signals working while set-up keeps failing.
    boost::asio::steady_timer pause(io, until);
    bool expired = false;
    pause.async_wait([&expired](const boost::system::error_code&) { expired = true; });
    io.restart();
    while (!done && !expired && !io.stopped())
        io.run_one();
    if (!expired) {
        // The handler refers to `expired`: let it run before this frame goes.
        pause.cancel();
        io.restart();
        io.poll();
    }
}

}  // namespace QEL
