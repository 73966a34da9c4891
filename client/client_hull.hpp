#pragma once
// The client program: server links, the TAP interface, the frame path and the hosts block.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hull.hpp"
#include "mac_table.hpp"
#include "peer_list_completion.hpp"
#include "tap_offload.hpp"

namespace QEL {

class ClientHull : public Hull {
public:
    ClientHull(int argc, char** argv);
    ~ClientHull() override;

    using Hull::connection_failed;
    using Hull::processComm;

    void run_second_stage() override;
    void fill_status(StatusReport& r) const override;
    void connection_failed(const TConnPtr& connection) override;
    // The relaying server hears the statistics too.
    TConnPtr report_link() const override
    {
        return relay && !relay->failed ? relay : *server_connections.begin();
    }
    void processComm(const TConnPtr& connection, NetBuffer* buffer, const CommHeader1* header,
                     ECommType type) override;
    virtual void async_find_and_connect_to_server();

    void async_read_tun_tap();
    // Handles one device read of `read` bytes in device_read; false when reading should pause.
    bool take_tun_tap_read(const boost::system::error_code& ec, size_t read);
    // Device reads per wake-up: enough for a full gather write, few enough that received frames
    // are not kept waiting long.
    static constexpr size_t MAX_TAP_READS_PER_WAKE = 64;
    // Writes one frame to the device without waiting, joined with the TCP segments that follow it
    // in the same batch where it can be (TcpCoalescer); frames the device does not take are
    // counted as dropped.
    void write_to_tun_tap(const uint8_t* frame, size_t length);
    // Writes the frames held for joining.
    void flush_tun_tap();
    void end_of_received_batch() override;
    // Takes ownership of a buffer holding one frame at data offset 32 (length = frame length).
    void process_tun_tap_packet(NetBuffer* buffer);
    // The link for a frame of `frame_length` bytes to `peer` (counted as sent to it): its direct
    // link when one is up, else `server_link`, and then the peer is remembered for the next mesh pass.
    TConnPtr link_to_peer(const UUID& peer, const TConnPtr& server_link, size_t frame_length);
    // Learns the source address of the frame in a data1 received on `c` (a server link or a direct link).
    void learn_frame_sender(const TConnPtr& c, const NetBuffer* buffer, const CommHeader1* header);
    // Counts a frame of `length` bytes from `sender` (nil: unknown) for the operator's view.
    void count_frame_from(const UUID& sender, size_t length);

    void update_hosts_file();
    // Ages the tracker and rewrites the hosts block once for the peer list messages taken since
    // the last time: a list of many messages is one change, not one per message.
    void apply_peer_list();
    std::string clean_hosts_file(std::string text);

    std::string tun_tap_name;
    FILE_HANDLE_DESCRIPTOR tun_tap_fd = -1;
    boost::asio::posix::stream_descriptor tun_tap_stream;
    // Where the peers' Ethernet addresses live; forgets a peer when its tracker entry is deactivated.
    MacTable mac_table;
    TcpCoalescer tap_joiner;
    TcpSegmenter tap_splitter;
    // One device read: the virtio-net header and a packet of up to 64 KiB with its Ethernet
    // header (and VLAN tag), with room to spare.
    std::vector<uint8_t> device_read = std::vector<uint8_t>(70 * 1024);

private:
    void write_device(const std::array<boost::asio::const_buffer, 2>& buffers, size_t frames, size_t bytes);
    void handle_address(const TConnPtr& c, const NetBuffer* buffer);
    void handle_list(const TConnPtr& c, const NetBuffer* buffer);
    void handle_data(const NetBuffer* buffer, const CommHeader1* header);
    void schedule_server_retry();
    // Several servers: a lost link is tried again after server_retry_delay while others remain.
    void retry_server_link(const boost::asio::ip::tcp::endpoint& ep);
    // The server link that has joined (its address1 gave this client's address) and comes first
    // in the "server" option's order; frames to peers without a direct link go there.
    void choose_relay();
    unsigned server_rank_of(const TConnPtr& c) const;
    bool is_first_server(const TConnPtr& c) const;
    // Moves the interface to `address` (network byte order) given by the first server.
    void server_link_joined(const TConnPtr& c);
    void move_to_address(const TConnPtr& c, const IPv4& address, const uint8_t* raw);
    // Echo probes on quiet server links, and the end of those quiet for link_timeout.
    void start_server_watch();
    void watch_server_links();
    bool server_search_pending() const { return pending_resolutions > 0 || server_retry_pending; }
    void remove_hosts_block_at_exit();

    // Resolutions still running; while any is, losing every link does not end the client.
    int pending_resolutions = 0;
    bool server_retry_pending = false;
    boost::asio::steady_timer server_retry_timer;
    // Each server address's place in the "server" option (name, then the resolver's order).
    std::map<IPv4, unsigned> server_rank;
    std::set<TConnPtr> joined_servers;
    TConnPtr relay;
    struct ServerRetry {
        unsigned failures = 0;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };
    std::map<boost::asio::ip::tcp::endpoint, ServerRetry> server_retries;
    boost::asio::steady_timer server_watch_timer;
    // Since when the watch sends echoes (two or more joined servers); the epoch while it does not.
    std::chrono::steady_clock::time_point probing_since{};
    // Which list2 message ends a list; peer_list_timer waits for the rest of one that ended full.
    PeerListCompletion list_completion{MAX_LIST_ENTRIES};
    // Peer list entries taken since the last list was applied, and in how many messages.
    size_t list_entries_taken = 0;
    size_t list_messages_taken = 0;
    boost::asio::steady_timer peer_list_timer;
    // Host names already reported as unusable, so each is reported once.
    std::set<std::string> rejected_hostnames;
};

// The "server" option split at blanks, commas and semicolons; empty tokens dropped.
std::vector<std::string> split_server_list(const std::string& text);

// Whether a peer list entry (overlay `address`, real `addresses`) changes what is known of the
// known peer `d`: a new overlay address, or a real address the peer was not known by.
bool peer_list_entry_changes(const TrackerData& d, const IPv4& address, const std::set<IPv4>& addresses);

}  // namespace QEL
