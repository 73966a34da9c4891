#pragma once
// The one top object of each program: owns the event loop and every long-lived thing on it.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/system/error_code.hpp>

#include "half_open.hpp"
#include "link_tls.hpp"
#include "messages.hpp"
#include "net_buffer.hpp"
#include "statistics.hpp"
#include "status_report.hpp"
#include "status_socket.hpp"
#include "tcp_connection.hpp"
#include "tracker.hpp"
#include "types.hpp"

namespace QEL {

class Hull {
public:
    virtual ~Hull();
    Hull(const Hull&) = delete;
    Hull& operator=(const Hull&) = delete;

    // The process's hull; throws std::runtime_error when there is none.
    static Hull& get();

    // Start-up, second stage and orderly stop; every exception ends here.
    void run_first_stage();
    virtual void run_second_stage() = 0;
    // 0 for help, version and a stop by signal; 1 when the first stage ended on an exception.
    int exit_status() const { return first_stage_failed ? 1 : 0; }

    void stop_asio();
    void start_signal_handling();

    // Options and configuration file.
    void parse_options();
    void read_configuration_file();
    void write_blank_configuration_file();
    void get_uuid();
    void save_uuid();
    void setup_encryption_and_decryption();
    // With link_security=tls, the TLS contexts for every link (after the cipher's set-up).
    void setup_link_security();

    // Message layer.
    void setup_listener();
    void start_async_accept();
    void validate_new_connection(TCPConnection* c);
    void validate_new_connection(const TConnPtr& c);
    // Counts a freshly accepted link (its endpoint known, nothing set up yet) as half-open,
    // closing the oldest half-open one of its source (or of all) when a bound is reached; false
    // when its source floods and the link was refused and closed (link_admission.cpp).
    bool admit_half_open(const TConnPtr& c);
    // Fails a link that has no valid hello2 in time (with TLS: no handshake within a few seconds).
    void start_hello_deadline(const TConnPtr& c);
    void readComm(const TConnPtr& c);
    // Takes ownership of `b` (a fully decrypted message with its length set, or an encrypted one).
    void async_write(const TConnPtr& c, NetBuffer* b);
    // Takes ownership of `encrypted_data1`, a data1 frame of flow `flow` (see flow_key) in its
    // encrypted form only (the server relays ciphertext it received).
    void async_write(const TConnPtr& c, NetBuffer* encrypted_data1, uint64_t flow);
    // Starts a gather write of the link's next frames unless one is outstanding.
    void async_write(const TConnPtr& c);
    // Takes every complete message out of what the link's socket delivered, then reads on.
    void take_messages(const TConnPtr& c);
    void take_held_messages(const TConnPtr& c);
    // Called after each batch of messages taken from one read of a link.
    virtual void end_of_received_batch() {}

    // While one is alive, queued messages are not written at once: when the last one ends, each
    // link that got messages meanwhile starts one gather write for all of them. A write per
    // message would cost a send call and an outer TCP segment per frame.
    class HeldWrites {
    public:
        explicit HeldWrites(Hull& hull);
        ~HeldWrites();
        HeldWrites(const HeldWrites&) = delete;
        HeldWrites& operator=(const HeldWrites&) = delete;

    private:
        Hull& hull;
        int exceptions_at_start;
    };
    int writes_held = 0;
    // Links with messages queued while writes were held, each once (TCPConnection::write_held).
    std::vector<TConnPtr> held_links;
    // Common handling of a received message; frees `b` (the pair) before returning.
    virtual void processComm(const TConnPtr& c, NetBuffer* b);
    virtual void processComm(const TConnPtr& c, NetBuffer* b, const CommHeader1* h, ECommType t) = 0;
    // How much of a received message of type `t` the handler reads: its first bytes (a multiple
    // of 16; the last block, with the padding, is always decrypted and checked), or 0 for all.
    virtual size_t plain_bytes_read(ECommType) const { return 0; }
    // Tolerates repeated calls for the same link and an empty handle.
    virtual void connection_failed(const TConnPtr& c) = 0;
    virtual void connection_failed(TCPConnection* c);
    // Queues an encrypted frame (owned) and starts writing; data frames beyond the link's bound are dropped.
    void queue_write(const TConnPtr& c, NetBuffer* e, bool data, uint64_t flow);
    void read_failed(const TConnPtr& c, const boost::system::error_code& ec);
    // TLS links (link_tls_io.cpp): the session of a new link, the next socket read, what one
    // socket read brought, and a session that failed (closes the link).
    void start_tls(const TConnPtr& c);
    void tls_read(const TConnPtr& c);
    void tls_received(const TConnPtr& c, size_t n);
    void tls_failed(const TConnPtr& c, const std::string& reason);
    // Without TLS: says so (rate-limited) when what a peer sent before its hello looks like TLS.
    void tls_hint(const TConnPtr& c);
    // Starts the socket write of a TLS link: the handshake's bytes and the next batch, encrypted once.
    void tls_write(const TConnPtr& c);
    // Counts the first `n` bytes of the batch being written as sent, frees what went, and goes on.
    void write_done(const TConnPtr& c, const boost::system::error_code& ec, size_t n);
    // For connection_failed: marks the link failed, stops its socket operations, and drops and
    // counts (unless `count_queued` is false) the messages still queued on it (they are freed
    // with the link).
    void abandon_link(const TConnPtr& c, bool count_queued = true);
    // Logs `text` after the link's name and hands the link to connection_failed.
    void fail_link(const TConnPtr& c, const std::string& text);
    // The handle of a link held by server_connections or a tracker entry; empty when untracked.
    TConnPtr find_handle(TCPConnection* p) const;

    void start_connect_timer();
    // Every few seconds fails the links that heard nothing from their peer for link_timeout.
    void start_link_watch();
    void check_link_liveness();
    // One pass over mesh_wanted: refuse, or start a direct link to one address of each peer.
    void run_mesh_pass();
    // The operator's view (operator_view.cpp): the status socket, its report, the metrics file.
    void open_status_socket();
    std::string answer_status(const std::string& request);
    StatusReport status_report(time_t now) const;
    // The program's own part of the report: server links and peers, or clients.
    virtual void fill_status(StatusReport&) const {}
    void write_metrics_file();
    // Counts for the view that the message layer and the mesh timer make.
    void note_hello_passed(TCPConnection& c, TrackerData& peer);
    void note_direct_attempt(TrackerData& peer);

    // Every 60 seconds stats_tick(), until the timer is cancelled or the program stops.
    void start_stats_timer();
    // The statistics timer's work: rolls, and sends every fifth roll (client).
    void stats_tick();
    void send_stats();
    // The server link that gets the statistics report (server_connections is not empty).
    virtual TConnPtr report_link() const { return *server_connections.begin(); }

    // The second stage's cycle: `set_up`, run the event loop, log a failure, and start again
    // no sooner than `restart_delay` after the previous start; returns once `done` is set.
    void run_cycles(const std::function<void()>& set_up);
    // Lets the event loop run (signals included) until `restart_delay` seconds after
    // `cycle_start`, or until `done` is set.
    void wait_for_restart(std::chrono::steady_clock::time_point cycle_start);

    // Process-wide option values.
    static std::string conf_filename;
    static std::string log_filename;
    static std::string scorecard;
    static std::string gv_filename;
    static std::string network_str;
    static std::string addr;
    static uint16_t port;
    static int upnp_timeout;
    static bool upnp_enabled;
    static bool sequential;
    // SO_SNDBUF/SO_RCVBUF requested for every link; 0 leaves both to the kernel's automatic sizing.
    static size_t socket_buffer;
    // Seconds after which a link whose path went silent fails; 0 leaves the kernel's timing.
    static unsigned link_timeout;
    // Every host of one overlay sets the same value.
    static LinkSecurity link_security;
    // The metrics file rewritten at every statistics roll; empty for none.
    static std::string metrics_file;
    // Server: days after which the address of a client that stayed away may go to another when no
    // other is free, and its records are pruned; 0 keeps every address and record for good.
    static unsigned address_lease_days;

    EMode mode;
    std::string mode_name;
    bool done = false;
    int argc;
    char** argv;
    int restart_delay;
    boost::system::error_code io_error;
    StrMap config;
    UUID own_uuid{};
    boost::asio::io_context io;
    boost::asio::signal_set signals;
    boost::asio::ip::tcp::resolver resolver;
    boost::asio::ip::tcp::acceptor acceptor;
    IPv4 overlay_address;
    IPv4 network;
    IPv4 netmask;
    // Set up when link_security is tls; declared before the tracker so that it outlives every link.
    std::unique_ptr<TlsContext> tls_context;
    Tracker tracker;
    std::set<IPv4> local_addresses;
    // The host's own addresses (collect_host_addresses), asked of the kernel at most once a second.
    const std::set<IPv4>& host_addresses();
    std::set<IPv4> host_addresses_cache;
    std::chrono::steady_clock::time_point host_addresses_cache_time;
    boost::asio::system_timer connect_timer;
    boost::asio::system_timer stats_timer;
    Stats stats;
    // Empty until the second stage opens it, and when another program holds the path.
    std::unique_ptr<StatusServer> status_server;
    std::vector<IPv4> address_pool;
    std::set<UUID> mesh_wanted;
    std::set<TConnPtr> server_connections;
    boost::asio::system_timer upnp_timer;
    // Re-arms the accept loop after a failed accept (out of descriptors) instead of spinning.
    boost::asio::steady_timer accept_retry_timer;
    // Paces the check of every link for a silent path (link_watch.cpp).
    boost::asio::steady_timer link_watch_timer;
    // Tells the service manager's watchdog, from the event loop, that the loop still turns.
    boost::asio::steady_timer watchdog_timer;
    // Accepted links that may not have passed their hello yet, in the order of acceptance.
    struct HalfOpenEntry {
        std::weak_ptr<TCPConnection> link;
        HalfOpenLink info;
    };
    std::vector<HalfOpenEntry> half_open;
    uint64_t half_open_accepted = 0;
    // Links accepted per source address since recent_accepts_since (at most a second ago).
    std::unordered_map<uint32_t, uint32_t> recent_accepts;
    std::chrono::steady_clock::time_point recent_accepts_since;
    HalfOpenLimits half_open_limits_now = half_open_limits(1024);
    time_t start_time;
    // Timer rolls since the client last sent stats1.
    int rolls_since_stats_sent = 0;

protected:
    Hull(EMode mode, int argc, char** argv);

private:
    bool first_stage_failed = false;
};

// When the link's peer host was last heard (data, acknowledgement or keepalive answer); 0 unknown.
time_t link_last_heard(const TCPConnection& c, time_t now);
// "address:port" of the link's peer.
std::string link_endpoint_text(const TCPConnection& c);

// How long a new link may take to deliver a valid hello2.
constexpr int HELLO_TIMEOUT_SECONDS = 30;
// How long of that its TLS handshake may take: a couple of round trips on the slowest paths.
constexpr int TLS_HANDSHAKE_SECONDS = 5;

// Raises the soft limit of open files to the hard limit; returns the soft limit then in force.
uint64_t raise_open_files_limit();

}  // namespace QEL
