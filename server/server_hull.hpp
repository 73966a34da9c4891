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

    void setup_address_pool();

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
    // hello and to those without a recent whole list; the rest get the new entries only.
    void send_peer_list();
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
    // Queues a copy of the relayed ciphertext on `link`, counted as forwarded.
    void forward(const TConnPtr& link, const NetBuffer& encrypted, uint64_t flow);
    void store_stats(const TConnPtr& c, NetBuffer* buffer);
    void count_drop(const TConnPtr& c, size_t bytes, const std::string& proto, const TrackerData& destination);
};

// The least time between two peer lists sent to every client: a storm of reconnecting clients
// costs about one list per client per spacing, and every hello is answered within it.
constexpr std::chrono::milliseconds PEER_LIST_SPACING{750};

}  // namespace QEL
