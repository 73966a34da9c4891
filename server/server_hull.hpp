#pragma once
// The server program: address pool, relaying, peer lists, statistics, diagram and UPnP.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "hull.hpp"
#include "mac_table.hpp"

namespace QEL {

class ServerHull : public Hull {
public:
    ServerHull(int argc, char** argv);
    ~ServerHull() override;

    using Hull::connection_failed;
    using Hull::processComm;

    void run_second_stage() override;
    void fill_status(StatusReport& r) const override;
    void connection_failed(const TConnPtr& c) override;
    void processComm(const TConnPtr& c, NetBuffer* buffer, const CommHeader1* header, ECommType type) override;
    size_t plain_bytes_read(ECommType type) const override;

    void setup_address_pool();
    // A client's overlay address was given or taken: the cache file is written soon
    // (CACHE_WRITE_SPACING apart at most), so that a crash loses no assignment.
    void assignments_changed();
    // Writes the cache file now.
    void write_cache();
    // The address of the client that has stayed away longest, beyond address_lease_days, goes
    // back to the pool (its records go too); false when there is none. Never `keep`'s.
    bool give_back_oldest_lease(const UUID& keep, int64_t now);
    // Forgets what is known of the clients away for address_lease_days or longer: an entry that
    // holds no address goes altogether, one that does keeps only its uuid, address and time.
    void prune_long_gone(int64_t now);
    // Drops the statistics, direct links, list state and learnt Ethernet addresses of `u`.
    void forget_client(const UUID& u);
    // Once a second: a coalesced cache write that is due, the whole lists due to be refreshed,
    // and every CACHE_REFRESH a pruning pass and a cache write (the times of connected clients).
    void start_housekeeping_timer();
    void housekeeping(std::chrono::steady_clock::time_point now);

    void start_graphviz_network_diagram_timer();
    void generate_network_diagram();

    void setup_UPnP();
    void renew_UPnP_mappings();
    void read_UPnP_mappings();
    bool create_UPnP_mapping(const std::string& protocol);
    bool delete_UPnP_mapping(const std::string& protocol);
    void reset_UPnP();

    boost::asio::system_timer graphviz_timer;
    // Gathers the hellos of a moment into one peer list for every client (schedule_peer_list).
    boost::asio::steady_timer peer_list_timer;
    bool peer_list_pending = false;
    std::chrono::steady_clock::time_point last_peer_list{};
    // The clients that said hello since the last list.
    std::set<UUID> peer_list_joined;
    // When each client last got the whole list, and on which link (a new link holds nothing).
    struct WholeListSent {
        std::weak_ptr<TCPConnection> link;
        std::chrono::steady_clock::time_point at;
    };
    std::map<UUID, WholeListSent> whole_list_sent;
    boost::asio::steady_timer housekeeping_timer;
    bool cache_dirty = false;
    std::chrono::steady_clock::time_point last_cache_write{};
    std::chrono::steady_clock::time_point last_cache_refresh{};
    std::map<UUID, CommStats1> client_stats;
    std::map<UUID, std::set<UUID>> mesh_peers;
    // Which client each Ethernet address lives behind, learnt from the frames the clients send;
    // a client's addresses are forgotten when its tracker entry is deactivated.
    MacTable mac_table;

    // UPnP state; only this program talks to a gateway.
    IPv4 upnp_lan_address;
    IPv4 upnp_wan_address;
    UPNPDev* upnp_devices = nullptr;
    UPNPUrls upnp_urls{};
    IGDdatas upnp_data{};

private:
    void handle_hello(const TConnPtr& c);
    // Sends the peer list at once when none went out within PEER_LIST_SPACING, else once at the
    // end of that spacing, for every hello that arrives meanwhile.
    void schedule_peer_list();
    void peer_list_timer_expired(const boost::system::error_code& ec);
    // The whole list of active clients, as consecutive list2 messages, to the clients that said
    // hello and to those whose refresh is due (whole_list_due); the rest get the new entries only.
    void send_peer_list();
    // Whether some client of a list of several messages is due for its whole-list refresh.
    bool whole_list_refresh_due(std::chrono::steady_clock::time_point now);
    // The list2 messages that carry `entries` in order, at most MAX_LIST_ENTRIES each (an empty
    // list is still one message), each queued on every link of `to`; `announcement` is logged
    // once they are built.
    void send_list_messages(const std::vector<UUID>& entries, const std::vector<TConnPtr>& to,
                            const std::string& announcement);
    void relay_data(const TConnPtr& c, NetBuffer* buffer, const CommHeader1* header);
    // The fully active client, other than `sender`, that the frame's destination Ethernet address
    // was learnt behind; nil when the frame must go to every other client.
    UUID learnt_destination(const TConnPtr& sender, const unsigned char* frame, size_t length,
                            MacTable::Clock::time_point now);
    // Queues the relayed ciphertext `encrypted` (now owned by the link) on `link`, counted as forwarded.
    void forward(const TConnPtr& link, NetBuffer* encrypted, uint64_t flow);
    // The ciphertext member of a received message, unpaired from it (a copy when it is not there).
    static NetBuffer* take_ciphertext(NetBuffer* buffer);
    void store_stats(const TConnPtr& c, NetBuffer* buffer);
    void count_drop(const TConnPtr& c, size_t bytes, const std::string& proto, const TrackerData& destination);
};

// The least time between two peer lists sent to every client: a storm of reconnecting clients
// costs about one list per client per spacing, and every hello is answered within it.
constexpr std::chrono::milliseconds PEER_LIST_SPACING{750};
// The bytes of a data1 message that relaying decrypts (plain_bytes_read).
constexpr size_t RELAY_HEAD_BYTES = 112;
// The least time between two writes of the cache file after assignments changed.
constexpr std::chrono::seconds CACHE_WRITE_SPACING{5};
// How often the cache file is written anyway, and long-gone clients pruned.
constexpr std::chrono::hours CACHE_REFRESH{1};

}  // namespace QEL
