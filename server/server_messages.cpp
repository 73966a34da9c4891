#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "address_pool.hpp"
#include "logging.hpp"
#include "peer_lists.hpp"
#include "report_limiter.hpp"
#include "server_hull.hpp"
#include "text.hpp"

namespace QEL {

namespace {
ReportLimiter drop_reports(300, 1000);
}  // namespace

void ServerHull::processComm(const TConnPtr& c, NetBuffer* buffer, const CommHeader1* header, ECommType type)
{
    switch (type) {
    case ECommType::hello2: handle_hello(c); break;
    case ECommType::data1: relay_data(c, buffer, header); break;
    case ECommType::stats1: store_stats(c, buffer); break;
    default: break;
    }
}

size_t ServerHull::plain_bytes_read(ECommType type) const
{
    // Relaying reads the destination and the frame's Ethernet, IP (up to 60 bytes with options)
    // and port bytes: 32 + 14 + 60 + 4 = 110, in 7 blocks; the rest passes on as ciphertext.
    return type == ECommType::data1 ? RELAY_HEAD_BYTES : 0;
}

void ServerHull::handle_hello(const TConnPtr& c)
{
    const UUID u = c->uuid;
    TrackerData& e = tracker.get(u);

    AddressRequest request;
    request.uuid = u;
    request.previous = e.qel_address;
    request.other_addresses = e.other_addresses;
    for (const auto& entry : tracker.trk_map) {
        if (entry.first == u || entry.second.qel_address.is_unspecified())
            continue;
        request.held_by_others.insert(entry.second.qel_address);
        if (entry.second.is_fully_active())
            request.held_by_active.emplace(entry.second.qel_address, entry.second.as_debug());
    }
    AddressChoice choice = choose_overlay_address(request, network, sequential, address_pool);
    // A fresh address is needed and none is free: the client away longest past its lease gives
    // its address back. (A known client keeps its own without a look at the pool.)
    if (choice.rule == AddressRule::pool_empty && give_back_oldest_lease(u, std::time(nullptr))) {
        request.previous = IPv4();
        choice = choose_overlay_address(request, network, sequential, address_pool);
    }
    if (choice.rule == AddressRule::pool_empty) {
        QLOG(warning) << c->name << "no free overlay address is left for uuid " << u << "; refusing the client";
        e.qel_address = IPv4();
        connection_failed(c);
        return;
    }
    const bool changed = e.qel_address != choice.address;
    e.qel_address = choice.address;
    if (changed)
        assignments_changed();

    std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
    auto* address = reinterpret_cast<CommAddress1*>(b->data);
    address->set(network, netmask, e.qel_address);
    b->length = address->header.size_of_packet();
    NetBuffer* encrypted = b->get(NetBuffer::encrypted);
    b.release();
    async_write(c, encrypted);

    peer_list_joined.insert(u);
    schedule_peer_list();
}

void ServerHull::schedule_peer_list()
{
    if (peer_list_pending)
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto next = last_peer_list + PEER_LIST_SPACING;
    if (now >= next) {
        send_peer_list();
        return;
    }
    peer_list_pending = true;
    peer_list_timer.expires_at(next);
    // Cancelled only by the destructor, and then this class is already gone: touch nothing of it.
    peer_list_timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec)
            return;
        peer_list_timer_expired(ec);
    });
}

void ServerHull::peer_list_timer_expired(const boost::system::error_code& ec)
{
    if (done)
        return;
    peer_list_pending = false;
    if (ec)
        return;
    send_peer_list();
}

void ServerHull::send_peer_list()
{
    const auto now = std::chrono::steady_clock::now();
    const std::set<UUID> active = tracker.get_all_active_uuids();
    std::set<UUID> joined;
    joined.swap(peer_list_joined);
    // Refreshes alone do not hold back the answer to the next hello.
    if (!joined.empty())
        last_peer_list = now;

    const std::set<TConnPtr> link_set = tracker.get_all_connections();
    const std::vector<TConnPtr> links(link_set.begin(), link_set.end());
    std::vector<PeerListRecipient> recipients;
    recipients.reserve(links.size());
    for (const TConnPtr& link : links) {
        PeerListRecipient r;
        r.uuid = link->uuid;
        r.joined = joined.count(link->uuid) > 0;
        const auto sent = whole_list_sent.find(link->uuid);
        r.holds_recent_whole_list = sent != whole_list_sent.end() && now < whole_list_due(link->uuid, sent->second.at) &&
                                    !sent->second.link.owner_before(link) && !link.owner_before(sent->second.link);
        recipients.push_back(r);
    }
    const PeerListPlan plan = plan_peer_lists(active, joined, recipients, MAX_LIST_ENTRIES);
    for (auto it = whole_list_sent.begin(); it != whole_list_sent.end();)
        it = active.count(it->first) ? std::next(it) : whole_list_sent.erase(it);

    const size_t per_whole = list_message_count(active.size(), MAX_LIST_ENTRIES);
    const auto messages = [](size_t n) { return n == 1 ? " message" : " messages"; };
    const auto clients = [](size_t n) { return n == 1 ? " client" : " clients"; };
    // Each link gets the messages of one list in one write, so that they arrive together.
    const HeldWrites held(*this);
    if (!plan.whole_to.empty()) {
        std::vector<TConnPtr> to;
        for (const size_t i : plan.whole_to) {
            to.push_back(links[i]);
            whole_list_sent[links[i]->uuid] = WholeListSent{links[i], now};
        }
        std::ostringstream line;
        line << "sending the peer list of " << active.size() << " entries in " << per_whole << messages(per_whole)
             << " to " << to.size() << clients(to.size());
        send_list_messages(std::vector<UUID>(active.begin(), active.end()), to, line.str());
    }
    if (!plan.new_entries_to.empty()) {
        std::vector<TConnPtr> to;
        for (const size_t i : plan.new_entries_to)
            to.push_back(links[i]);
        const size_t n = plan.new_entries.size();
        const size_t per_new = list_message_count(n, MAX_LIST_ENTRIES);
        std::ostringstream line;
        line << "sending the " << n << (n == 1 ? " new entry" : " new entries") << " of the peer list of "
             << active.size() << " entries in " << per_new << messages(per_new) << " to " << to.size()
             << clients(to.size());
        send_list_messages(plan.new_entries, to, line.str());
    }
}

void ServerHull::send_list_messages(const std::vector<UUID>& entries, const std::vector<TConnPtr>& to,
                                    const std::string& announcement)
{
    std::vector<std::unique_ptr<NetBuffer>> messages;
    std::vector<const NetBuffer*> encrypted;
    std::vector<size_t> counts;
    auto it = entries.begin();
    size_t i = 0;
    do {
        std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
        size_t k = 0;
        for (; k < MAX_LIST_ENTRIES && it != entries.end(); ++k, ++it, ++i) {
            const TrackerData& p = tracker.get(*it);
            auto* entry =
                reinterpret_cast<CommList2Entry*>(b->data + sizeof(CommList2) + k * sizeof(CommList2Entry));
            std::memset(entry, 0, sizeof(CommList2Entry));
            write_uuid(entry->uuid, p.uuid);
            p.qel_address.to_network_bytes(entry->address);
            write_lan_addresses(entry->lan_addresses, p.other_addresses, is_not_loopback);
            write_text(entry->hostname, sizeof(entry->hostname), p.hostname);
            QLOG(info) << "list[" << i << "]: " << p.uuid << ": " << ipset_to_string(p.other_addresses) << " aka "
                       << p.qel_address << " [" << p.hostname << "]";
        }
        auto* list = reinterpret_cast<CommList2*>(b->data);
        list->set(k);
        b->length = list->header.size_of_packet();
        encrypted.push_back(b->get(NetBuffer::encrypted));
        messages.push_back(std::move(b));
        counts.push_back(k);
        // A list whose last message is full ends with an empty one: a client takes its first
        // message of fewer than MAX_LIST_ENTRIES entries as the end of the list.
    } while (it != entries.end() || counts.back() == MAX_LIST_ENTRIES);

    QLOG(info) << announcement;
    for (const TConnPtr& link : to) {
        for (size_t m = 0; m < messages.size(); ++m) {
            QLOG(trace) << link->name << "sending peer list: " << counts[m] << " records";
            async_write(link, new NetBuffer(*encrypted[m]));
        }
    }
}

void ServerHull::relay_data(const TConnPtr& c, NetBuffer* buffer, const CommHeader1* header)
{
    const auto* data = reinterpret_cast<const CommData1*>(buffer->data);
    const UUID destination = read_uuid(data->destination_uuid);
    const size_t travelled = length_including_pkcs_padding(header->size_of_packet());
    const unsigned char* frame = buffer->data + sizeof(CommData1);
    const size_t size = header->size_of_packet();
    const size_t frame_length = size > sizeof(CommData1) ? size - sizeof(CommData1) : 0;
    const uint64_t flow = flow_key(frame, buffer->length - sizeof(CommData1));

    // The reader decrypted the head of the message (destination and the Ethernet, IP and TCP
    // headers) and checked its padding: enough to learn from. Frames that name their peer are
    // learnt from too: a site host that only talks to overlay addresses must not age out of the
    // table while it talks.
    const MacTable::Clock::time_point now = MacTable::Clock::now();
    mac_table.observe(frame, frame_length, c->uuid, now);
    c->relayed_in.add(travelled);

    if (!destination.is_nil()) {
        if (TrackerData* p = tracker.find(destination)) {
            if (p->is_fully_active()) {
                forward(p->connection, take_ciphertext(buffer), flow);
            } else {
                const std::string proto = buffer->length >= 46 ? proto_to_string(data) : std::string("unknown");
                count_drop(c, travelled, proto, *p);
            }
            return;
        }
    }
    const UUID learnt = learnt_destination(c, frame, frame_length, now);
    if (!learnt.is_nil()) {
        forward(tracker.get(learnt).connection, take_ciphertext(buffer), flow);
        return;
    }
    const std::set<TConnPtr> links = tracker.get_all_connections_other_than(c);
    // Every link but the last takes a copy; the last takes the very ciphertext that arrived.
    for (auto it = links.begin(); it != links.end(); ++it) {
        const bool last = std::next(it) == links.end();
        forward(*it, last ? take_ciphertext(buffer) : new NetBuffer(*buffer->get(NetBuffer::encrypted)), flow);
    }
}

NetBuffer* ServerHull::take_ciphertext(NetBuffer* buffer)
{
    // The very ciphertext that arrived travels on: no re-encryption, and no copy when one link takes it.
    if (buffer->related && buffer->related->type == NetBuffer::encrypted)
        return buffer->take_related();
    return new NetBuffer(*buffer->get(NetBuffer::encrypted));
}

UUID ServerHull::learnt_destination(const TConnPtr& sender, const unsigned char* frame, size_t length,
                                    MacTable::Clock::time_point now)
{
    const UUID learnt = mac_table.destination(frame, length, now);
    // A frame never goes back to its sender: when its destination seems to live there, the table is
    // behind a move, and everyone else is asked, as for an unknown address.
    if (learnt.is_nil() || learnt == sender->uuid || !tracker.exists(learnt))
        return nil_uuid();
    return tracker.get(learnt).is_fully_active() ? learnt : nil_uuid();
}

void ServerHull::forward(const TConnPtr& link, NetBuffer* encrypted, uint64_t flow)
{
    ++stats.last_minute.server_packets_forwarded;
    stats.last_minute.server_bytes_forwarded += encrypted->length;
    link->relayed_out.add(encrypted->length);
    async_write(link, encrypted, flow);
}

void ServerHull::count_drop(const TConnPtr& c, size_t bytes, const std::string& proto, const TrackerData& destination)
{
    ++stats.last_minute.packets_dropped;
    stats.last_minute.bytes_dropped += bytes;
    if (drop_reports.tally(std::time(nullptr))) {
        const std::string since = get_approximate_time(drop_reports.window_start());
        QLOG(warning) << drop_reports.take_tally() << " packets dropped in the last " << since
                      << " due to inactive client state; e.g., from " << c->name << " " << bytes << "-byte " << proto
                      << " packet to " << destination.as_debug();
    }
}

void ServerHull::store_stats(const TConnPtr& c, NetBuffer* buffer)
{
    const auto* record = reinterpret_cast<const CommStats1*>(buffer->data);
    const UUID u = c->uuid;
    client_stats[u] = *record;
    std::set<UUID>& peers = mesh_peers[u];
    peers.clear();
    const uint32_t announced = get_be32(record->number_of_peers);
    // Never more than the message really holds, whatever its count says.
    const size_t held = (buffer->length - sizeof(CommStats1)) / 16;
    const size_t n = std::min<size_t>(announced, held);
    for (size_t i = 0; i < n; ++i)
        peers.insert(read_uuid(buffer->data + sizeof(CommStats1) + 16 * i));
    QLOG(trace) << c->name << "received statistics from client (mesh connections: " << announced
                << ", in: " << printable(read_text(record->tap_bps_in, 32))
                << ", out: " << printable(read_text(record->tap_bps_out, 32)) << ")";
}

}  // namespace QEL
