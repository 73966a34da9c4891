/*
 * Connects the messages from servers and peers with the TAP device. The first accepted address1
 * raises the device and starts the read loop, so no frame is read before an overlay address is
 * held. list2 messages fill the tracker until the list is complete or its timer runs out, and then
 * it is applied once. data1 frames go to the device, joined where possible. In the other
 * direction, device reads are split into frames, matched to a peer through the tracker or the MAC
 * table, and sent on that peer's direct link or a server link.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "client_hull.hpp"
#include "logging.hpp"
#include "packet.hpp"
#include "report_limiter.hpp"
#include "server_links.hpp"
#include "tap_device.hpp"
#include "text.hpp"

namespace QEL {

namespace {
// EOF reads in a row, which set how long take_tun_tap_read sleeps; a usable read sets it back to
// zero.
unsigned consecutive_eof_reads = 0;
// Counts reads that failed with an error other than EOF. Reads that are merely too short do not
// count, and a usable read sets it back to zero.
unsigned consecutive_read_errors = 0;
ReportLimiter untracked_destination_reports(300, 1000);
// A device that keeps failing this often in a row is gone (deleted under us).
constexpr unsigned MAX_CONSECUTIVE_READ_ERRORS = 10;
}  // namespace

// For data1 the sender is learnt before the frame is written to the device. Types without a case
// here are ignored.
void ClientHull::processComm(const TConnPtr& connection, NetBuffer* buffer, const CommHeader1* header,
                             ECommType type)
{
    switch (type) {
    case ECommType::address1: handle_address(connection, buffer); break;
    case ECommType::list2: handle_list(connection, buffer); break;
    case ECommType::data1:
        learn_frame_sender(connection, buffer, header);
        handle_data(buffer, header);
        break;
    default: break;
    }
}

// The first address1 configures the device. With the device up, a later one can confirm the
// address in use, move the client to another address, or cost that server its link; it never
// raises a second device.
void ClientHull::handle_address(const TConnPtr& c, const NetBuffer* buffer)
{
    if (!server_connections.count(c)) {
        fail_link(c, "received QEL address requests from non-server connection");
        return;
    }
    const auto* m = reinterpret_cast<const CommAddress1*>(buffer->data);
    const IPv4 new_network = IPv4::from_network_bytes(m->network);
    const IPv4 new_netmask = IPv4::from_network_bytes(m->netmask);
    const IPv4 new_address = IPv4::from_network_bytes(m->address);
    if (tun_tap_fd != -1) {
        // One address on every server: a second server link (or a second address of one server)
        // must not raise a second device.
        const bool same_network = new_network == network && new_netmask == netmask;
        // The last argument is true when the offer comes from the first server and lies in the
        // network already in use, so a lower-ranked server or a different network cannot qualify
        // for a move.
        switch (judge_offered_address(true, overlay_address, new_address, same_network && is_first_server(c))) {
        case OfferedAddress::take:
        case OfferedAddress::same:
            // The address may match while the network or netmask differs. That case leaves the
            // switch and drops the link like a refused address, because the device and its routes
            // were set up for the old network.
            if (same_network) {
                QLOG(info) << c->name << "address " << new_address << " is already in use on " << tun_tap_name
                           << "; ignoring the repeated 'address1'";
                server_link_joined(c);
                return;
            }
            break;
        case OfferedAddress::move_to_it: move_to_address(c, new_address, m->address); return;
        case OfferedAddress::drop_link: break;
        }
        fail_link(c, "server assigned " + new_address.to_string() + " in " + new_network.to_string() +
                         " while this client already uses " + overlay_address.to_string() + " in " +
                         network.to_string() + "; dropping this server link" +
                         (server_rank.size() > 1 ? " and asking it again for " + overlay_address.to_string() +
                                                       " later"
                                                 : std::string()));
        return;
    }
    network = new_network;
    netmask = new_netmask;
    overlay_address = new_address;
    QLOG(info) << c->name << "address: " << overlay_address << ", network: " << network << ", netmask: " << netmask;

    const char* fn = "virtual void QEL::ClientHull::processComm(const TConnPtr&, QEL::NetBuffer*, const "
                     "QEL::CommHeader1*, QEL::ECommType)";
    // Checked before the interface is raised, so a conflicting network ends the setup before any
    // device or route of ours exists.
    if (!validate_network_against_existing_routes(network.to_uint(), netmask.to_uint()))
        throw_runtime_error(fn, -1, "QEL network address conflicts with existing network or route");

    // The bytes are copied as received, so raw_address stays in network byte order, unlike the
    // to_uint() values given to the route functions.
    uint32_t raw_address;
    std::memcpy(&raw_address, m->address, 4);
    raise_tun_tap_interface(raw_address, tun_tap_name, tun_tap_fd);
    set_tun_tap_routes(network.to_uint(), netmask.to_uint(), tun_tap_name);

    // From here the stream owns the descriptor. Non-blocking mode is required: the read loop
    // relies on would_block to learn that the device is drained, and write_device must not wait on
    // a full queue.
    tun_tap_stream.assign(tun_tap_fd, io_error);
    if (!io_error)
        tun_tap_stream.non_blocking(true, io_error);
    if (io_error)
        throw_runtime_error(fn, errno, "Failed to create the TUN/TAP stream: " + io_error.message());
    io_error.clear();
    // The link is recorded as joined and the relay chosen before reading starts, so the first
    // frames from the device already find a joined server.
    server_link_joined(c);
    async_read_tun_tap();
}

// Reached for a first address, a repeated one and a move. The insert reports a new member just
// once, so a repeated address1 is not logged as another join.
void ClientHull::server_link_joined(const TConnPtr& c)
{
    if (joined_servers.insert(c).second)
        QLOG(info) << c->name << "joined this server with address " << overlay_address;
    c->last_message = std::chrono::steady_clock::now();
    // Erasing the entry forgets the failure count and destroys its timer, which cancels a retry
    // still waiting for this endpoint.
    server_retries.erase(c->endpoint);
    choose_relay();
}

// Keeps the device, the network and the link to the first server, and changes the address alone.
// The other servers know this client by the old address, so their links are failed in order to
// join again with the new one.
void ClientHull::move_to_address(const TConnPtr& c, const IPv4& address, const uint8_t* raw)
{
    QLOG(warning) << c->name << "the first server assigns " << address << " while this client uses "
                  << overlay_address << " (another client holds it there); moving to " << address
                  << " and joining the other servers again with it";
    const IPv4 old = overlay_address;
    // The managed block is marked with the address it was written for.
    remove_hosts_block_at_exit();
    overlay_address = address;
    uint32_t raw_address;
    std::memcpy(&raw_address, raw, 4);
    set_tun_tap_address(raw_address, tun_tap_name);
    set_tun_tap_routes(network.to_uint(), netmask.to_uint(), tun_tap_name);
    // Iterates over a copy, so links leaving server_connections while they are being failed cannot
    // invalidate the loop.
    const std::vector<TConnPtr> others(server_connections.begin(), server_connections.end());
    for (const TConnPtr& other : others)
        if (other != c && !other->failed)
            fail_link(other, "this link asked for " + old.to_string() + "; joining again with " + address.to_string());
    server_link_joined(c);
    // Writes the hosts block again, now marked with the new address; the old block was removed
    // above while overlay_address still matched its mark.
    update_hosts_file();
}

// std::includes needs both ranges sorted, which std::set guarantees. With A, B and C known, an
// entry naming A and B is no change, while one naming A and D is. An entry without real addresses
// can differ by its overlay address alone.
bool peer_list_entry_changes(const TrackerData& d, const IPv4& address, const std::set<IPv4>& addresses)
{
    // A peer's own hello2 and the address its link comes from widen its set beyond the three
    // addresses that a list entry carries (a peer behind NAT, or with more addresses), so a
    // list naming fewer of them is no change, and must not drop a working direct link.
    return d.qel_address != address ||
           !std::includes(d.other_addresses.begin(), d.other_addresses.end(), addresses.begin(), addresses.end());
}

// Merges one message into the tracker entry by entry. Ageing and the hosts file wait for
// apply_peer_list, because a list may span several messages.
void ClientHull::handle_list(const TConnPtr& c, const NetBuffer* buffer)
{
    if (!server_connections.count(c)) {
        fail_link(c, "received peer list from non-server connection");
        return;
    }
    const auto* list = reinterpret_cast<const CommList2*>(buffer->data);
    const size_t announced = get_be16(list->number_of_entries);
    QLOG(info) << "received a new list of peers: number of entries: " << announced;
    // Only complete entries inside the received message are read, whatever the count says.
    const size_t held = (buffer->length - sizeof(CommList2)) / sizeof(CommList2Entry);
    const size_t n = std::min(announced, held);
    if (n < announced)
        QLOG(warning) << c->name << "peer list announces " << announced << " entries but holds only " << held;

    // While no relay has been chosen, any server's list counts as the relay's; otherwise peers
    // could not be learnt before the choice.
    const bool from_relay = !relay || relay == c;
    for (size_t i = 0; i < n; ++i) {
        const auto* e = reinterpret_cast<const CommList2Entry*>(buffer->data + sizeof(CommList2) +
                                                                 i * sizeof(CommList2Entry));
        const std::set<IPv4> addresses = read_lan_addresses(e->lan_addresses, is_not_loopback);
        const UUID u = read_uuid(e->uuid);
        const IPv4 address = IPv4::from_network_bytes(e->address);
        const std::string hostname = printable(read_text(e->hostname, sizeof(e->hostname)));
        QLOG(info) << "list #" << i << ": " << u << ": " << ipset_to_string(addresses) << " aka " << address << " ["
                   << hostname << "]" << (u == own_uuid ? "  <-- THIS IS US" : "");
        if (u.is_nil()) {
            QLOG(warning) << c->name << "skipping peer list entry #" << i << " without a uuid";
            continue;
        }
        // Two servers may name different overlay addresses for one peer. Here the host name is
        // still taken, but the address, the real addresses and the address mapping stay as they
        // were.
        if (tracker.exists(u) && !list_may_set_address(from_relay, tracker.get(u).qel_address) &&
            tracker.get(u).qel_address != address) {
            // Another server's view of a peer the relay server names otherwise: the relay's holds.
            QLOG(info) << c->name << "keeping " << tracker.get(u).qel_address << " for " << u
                       << " (this server names " << address << "; the relaying server's list decides)";
            tracker.update_entry(u).hostname = hostname;
            continue;
        }
        // Ethernet addresses learnt for the peer's old overlay address may now be another's.
        if (tracker.exists(u) && tracker.get(u).qel_address != address)
            mac_table.forget(u);
        if (tracker.exists(u)) {
            TrackerData& d = tracker.update_entry(u);
            d.hostname = hostname;
            if (peer_list_entry_changes(d, address, addresses)) {
                // An active direct link is dropped just when the entry already had an overlay
                // address and real addresses. Filling in an entry that lacked them is new
                // knowledge, not a move of the peer.
                if (d.connection && d.connection->socket.is_open() && d.active && !d.qel_address.is_unspecified() &&
                    !d.other_addresses.empty()) {
                    // connection_failed takes its argument by reference, so it gets a local copy;
                    // d.connection itself could be reset during the call.
                    TConnPtr old = d.connection;
                    QLOG(warning) << old->name << "addresses have changed, connection will be dropped";
                    connection_failed(old);
                }
                d.qel_address = address;
                d.other_addresses = addresses;
                QLOG(info) << "updated addresses: " << d.as_debug();
            }
        } else {
            TrackerData& d = tracker.add_inactive_entry(u, address);
            d.other_addresses = addresses;
            d.mode = EMode::client;
            d.hostname = hostname;
            QLOG(info) << "added a new entry for " << d.as_debug();
        }
        // An entry that aged out and comes back unchanged must become reachable again.
        if (!address.is_unspecified())
            tracker.map_address(address, u);
    }
    // n includes entries skipped above. The completion check needs the size of the message, so a
    // full message with a skipped entry still counts as full and the rest of the list is awaited.
    list_entries_taken += n;
    ++list_messages_taken;
    const auto now = PeerListCompletion::Clock::now();
    if (list_completion.received(n, now)) {
        apply_peer_list();
        return;
    }
    // Neither complete nor pending means that the list this message ends was already applied by
    // the timer. The message is taken out of the count again so that it is not reported with the
    // next list.
    if (!list_completion.pending()) {
        --list_messages_taken;
        QLOG(info) << "the end of the peer list came after it was applied";
        return;
    }
    // Armed by list messages alone: traffic on any link must not put the list off.
    peer_list_timer.expires_at(list_completion.deadline());
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error. A handler
    // already queued at that moment still arrives without one, so the deadline is checked again
    // before the list is applied.
    peer_list_timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || done || !list_completion.expired(PeerListCompletion::Clock::now()))
            return;
        QLOG(info) << "no more of the peer list came; applying what was received";
        apply_peer_list();
    });
}

// Called by the message that completes a list or by the timer. The timer is cancelled first so
// that it does not apply the same list again, and old entries are deactivated before the hosts
// block is rewritten from what remains.
void ClientHull::apply_peer_list()
{
    peer_list_timer.cancel();
    QLOG(info) << "applying the peer list of " << list_entries_taken << " entries received in "
               << list_messages_taken << (list_messages_taken == 1 ? " message" : " messages");
    list_entries_taken = 0;
    list_messages_taken = 0;
    tracker.deactivate_old_entries();
    update_hosts_file();
}

void ClientHull::handle_data(const NetBuffer* buffer, const CommHeader1* header)
{
    // The size covers header and frame. With the 32-byte data offset, a 1546-byte packet carries a
    // 1514-byte frame. A packet of 32 bytes or less has no frame, and the subtraction below would
    // wrap around for a smaller one.
    const size_t size = header->size_of_packet();
    if (size <= sizeof(CommData1))
        return;
    const size_t frame_length = size - sizeof(CommData1);
    write_to_tun_tap(buffer->data + sizeof(CommData1), frame_length);
}

// A frame taken by the joiner is not on the device yet; it leaves with a later flush. While the
// device is closed nothing is held, and write_device counts the frame as dropped.
void ClientHull::write_to_tun_tap(const uint8_t* frame, size_t length)
{
    if (tun_tap_stream.is_open()) {
        if (tap_joiner.add(frame, length))
            return;
        // The frame does not fit what is held, so the held frames are written first, which keeps
        // the order of arrival. The emptied joiner may then accept it as the start of a new
        // packet; if not, it is written alone.
        if (!tap_joiner.empty()) {
            flush_tun_tap();
            if (tap_joiner.add(frame, length))
                return;
        }
    }
    // An all-zero virtio-net header asks for no checksum or segmentation work. Header and frame go
    // out in one gather write because the device takes each write as one packet.
    static const uint8_t plain_frame_header[VNET_HEADER_SIZE] = {};
    write_device({boost::asio::buffer(plain_frame_header), boost::asio::buffer(frame, length)}, 1, length);
}

void ClientHull::flush_tun_tap()
{
    if (tap_joiner.empty())
        return;
    const uint8_t* p = tap_joiner.packet();
    // The joined packet already contains its virtio-net header, so the second buffer is empty and
    // adds nothing to the expected size.
    write_device({boost::asio::buffer(p, tap_joiner.packet_size()), boost::asio::const_buffer()}, tap_joiner.frames(),
                 tap_joiner.frame_bytes());
    // Cleared even when the write failed: those frames were counted as dropped and are not tried
    // again.
    tap_joiner.clear();
}

// `frames` and `bytes` describe the Ethernet frames carried, not the write itself: a joined packet
// counts as several frames, and the virtio-net header is left out of the bytes.
void ClientHull::write_device(const std::array<boost::asio::const_buffer, 2>& buffers, size_t frames, size_t bytes)
{
    // The device is non-blocking: a full device queue costs these frames, never the event loop.
    size_t written = 0;
    boost::system::error_code ec;
    if (tun_tap_stream.is_open())
        written = tun_tap_stream.write_some(buffers, ec);
    else
        ec = boost::asio::error::bad_descriptor;
    Statistics& s = stats.last_minute;
    // A partial write counts as a loss of the whole packet; the remainder cannot be sent later,
    // since the device would take it as a new packet.
    if (ec || written != buffers[0].size() + buffers[1].size()) {
        s.packets_dropped += frames;
        s.bytes_dropped += bytes;
        return;
    }
    s.tap_packets_sent += frames;
    s.tap_bytes_sent += bytes;
}

// Without this flush a frame held for joining would sit there until more traffic arrived.
void ClientHull::end_of_received_batch()
{
    flush_tun_tap();
}

// Keeps one asynchronous read outstanding, which matters because device_read is a single shared
// buffer. The handler starts the next read after the data of the last one has been used.
void ClientHull::async_read_tun_tap()
{
    tun_tap_stream.async_read_some(
        boost::asio::buffer(device_read), [this](boost::system::error_code ec, size_t n) {
            if (done || ec == boost::asio::error::operation_aborted)
                return;
            {
                // What the device already holds is read now and leaves in one write per link.
                const HeldWrites held(*this);
                bool more = take_tun_tap_read(ec, n);
                // Starts at 1 because the asynchronous read was the first, so one wake-up handles
                // at most 64 reads.
                for (size_t i = 1; more && !done && i < MAX_TAP_READS_PER_WAKE; ++i) {
                    n = tun_tap_stream.read_some(boost::asio::buffer(device_read), ec);
                    // The device is drained, which is no failure. Passed to take_tun_tap_read, it
                    // would be logged, counted as an error and followed by a sleep.
                    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again)
                        break;
                    more = take_tun_tap_read(ec, n);
                }
            }
            // Reading goes on even after a false result, which ends just this burst. The inner
            // scope has closed by now, so the held writes are released before the next wait.
            if (!done)
                async_read_tun_tap();
        });
}

// `read` includes the virtio-net header, `n` does not. True lets the burst continue, also after a
// packet that had to be dropped; false follows a failed or too short read.
bool ClientHull::take_tun_tap_read(const boost::system::error_code& ec, size_t read)
{
    const size_t n = read > VNET_HEADER_SIZE ? read - VNET_HEADER_SIZE : 0;
    if (ec || n < 16) {
        if (ec == boost::asio::error::eof) {
            ++consecutive_eof_reads;
            // The first ten EOFs in a row cost no wait, the 11th sleeps 11 ms, the 100th 100 ms,
            // and later ones stay at 100 ms because the counter is held there. This keeps a device
            // at EOF from spinning the loop.
            if (consecutive_eof_reads > 100) {
                consecutive_eof_reads = 100;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } else if (consecutive_eof_reads > 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(consecutive_eof_reads));
            }
        } else {
            QLOG(error) << "failed to read from tun/tap device (" << n << " bytes, error flag is "
                        << (ec ? "" : "not ") << "set): " << ec.message();
            // The tenth error in a row throws; the nine before it log and sleep 100 ms. A short
            // read without an error never adds to the count.
            if (ec && ++consecutive_read_errors >= MAX_CONSECUTIVE_READ_ERRORS)
                throw_runtime_error(__PRETTY_FUNCTION__, ec.value(),
                                    "TUN/TAP device " + tun_tap_name + " keeps failing: " + ec.message());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    consecutive_eof_reads = 0;
    consecutive_read_errors = 0;
    // One unreadable packet says nothing about the next, so it is counted as received, dropped,
    // and reading continues.
    if (!tap_splitter.start(device_read.data(), read)) {
        ++stats.last_minute.tap_packets_received;
        stats.last_minute.tap_bytes_received += n;
        QLOG(warning) << "dropping a " << n << "-byte packet from " << tun_tap_name
                      << ": its offload header or headers cannot be read";
        return true;
    }
    // Each segment counts and travels as the frame it would have been without the offload.
    for (size_t i = 0; i < tap_splitter.count() && !done; ++i) {
        const size_t length = tap_splitter.frame_length(i);
        ++stats.last_minute.tap_packets_received;
        stats.last_minute.tap_bytes_received += length;
        if (length > MAX_FRAME_SIZE) {
            QLOG(warning) << "dropping a " << length << "-byte frame from " << tun_tap_name
                          << ": it does not fit into one message";
            continue;
        }
        // Each segment gets its own buffer because process_tun_tap_packet takes ownership. The
        // frame is written behind the room for the CommData1 header, so the header can be filled
        // in later without moving the frame.
        std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
        tap_splitter.write_frame(i, b->data + sizeof(CommData1));
        b->length = length;
        process_tun_tap_packet(b.release());
    }
    return true;
}

void ClientHull::process_tun_tap_packet(NetBuffer* buffer)
{
    // Early returns free the buffer through this owner; the release at the end hands it to
    // async_write.
    std::unique_ptr<NetBuffer> owner(buffer);
    if (server_connections.empty()) {
        QLOG(trace) << "no server link; dropping a " << buffer->length << "-byte frame";
        return;
    }
    TConnPtr link = relay && !relay->failed ? relay : *server_connections.begin();
    if (link != relay && (!link->hello_passed || link->failed)) {
        // No server has joined: a link still connecting must not be written to.
        link.reset();
        for (const TConnPtr& c : server_connections)
            if (c->hello_passed && !c->failed) {
                link = c;
                break;
            }
    }
    // Nil stands for no particular peer, and the frame then goes to the server link.
    UUID destination = nil_uuid();
    const size_t frame_length = buffer->length;
    const FrameInfo info = classify_frame(buffer->data + sizeof(CommData1), frame_length);
    if (info.ipv4) {
        if (tracker.exists(info.destination)) {
            destination = tracker.uuid_for_destination(info.destination);
            link = link_to_peer(destination, link, frame_length);
        } else if ((info.destination.to_uint() & netmask.to_uint()) == (network.to_uint() & netmask.to_uint())) {
            // Only an overlay address that no peer holds is worth a warning: frames for hosts of
            // other networks (a bridged site's, multicast groups) are no peer's, and counting them
            // would fill the log at the rate a bridged site sends.
            if (untracked_destination_reports.tally(std::time(nullptr))) {
                const std::string since = get_approximate_time(untracked_destination_reports.window_start());
                QLOG(warning) << untracked_destination_reports.take_tally() << " packets sent to unknown peers such as "
                              << info.destination << " in the last " << since;
            }
        }
    } else {
        // Any other unicast goes where its destination's Ethernet address was learnt; the rest to everyone.
        destination = mac_table.destination(buffer->data + sizeof(CommData1), frame_length, MacTable::Clock::now());
        // An address may have been learnt for a peer the tracker does not hold, and link_to_peer
        // needs an entry. Such a frame goes out with a nil destination, like a broadcast.
        if (!destination.is_nil() && tracker.exists(destination))
            link = link_to_peer(destination, link, frame_length);
        else
            destination = nil_uuid();
    }
    // Tested this late on purpose: link_to_peer may have supplied a direct link although no server
    // link was usable.
    if (!link) {
        QLOG(trace) << "no joined server link; dropping a " << frame_length << "-byte frame";
        return;
    }
    auto* m = reinterpret_cast<CommData1*>(buffer->data);
    // Until here the length was that of the frame; now it becomes that of the whole message, so a
    // 1514-byte frame leaves as 1546 bytes.
    m->set(frame_length, destination);
    buffer->length = m->header.size_of_packet();
    async_write(link, owner.release());
}

// The peer must be in the tracker, as both callers check. server_link may be null and is then
// returned as null. The traffic is counted before the link is chosen, so a frame dropped
// afterwards for want of a link is included.
TConnPtr ClientHull::link_to_peer(const UUID& peer, const TConnPtr& server_link, size_t frame_length)
{
    TrackerData& d = tracker.get(peer);
    d.traffic.out.add(frame_length);
    if (d.connection && !d.connection->failed)
        return d.connection;
    // The check limits the log line to the first frame that finds no direct link while the peer is
    // waiting in mesh_wanted.
    if (!mesh_wanted.count(peer)) {
        mesh_wanted.insert(peer);
        QLOG(trace) << "remembering peer for a direct mesh connection: " << d.as_debug();
    }
    return server_link;
}

}  // namespace QEL
