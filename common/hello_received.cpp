// What the message layer does with each received message before the program's own handler:
// the size and order rules, and the hello2 whose admission decides whether its link stays.

#include <algorithm>
#include <memory>
#include <set>

#include "cipher.hpp"
#include "hello_admission.hpp"
#include "hull.hpp"
#include "logging.hpp"
#include "text.hpp"

namespace QEL {

// Takes ownership of b, which is freed on every return; the four-argument processComm only borrows
// it and must not delete it or keep it past the call. The checks run from cheap to costly: null,
// size, hello order, then the admission of a hello2. Nothing is stored in the tracker until a
// hello2 has been admitted.
void Hull::processComm(const TConnPtr& c, NetBuffer* b)
{
    if (!b) {
        fail_link(c, "cannot process null NetBuffer");
        return;
    }
    std::unique_ptr<NetBuffer> owner(b);
    // Only a client watches its server links for silence; the relay spares the clock call.
    if (mode == EMode::client)
        c->last_message = std::chrono::steady_clock::now();
    const auto* h = reinterpret_cast<const CommHeader1*>(b->get(NetBuffer::partially_decrypted)->data);
    const ECommType t = h->type();
    // Has to come before the message is read as a struct below, since the fields of a short
    // message would lie beyond its length.
    if (b->length < minimum_message_size(t)) {
        fail_link(c, "'" + comm_type_to_string(t) + "' message of " + std::to_string(b->length) +
                         " bytes is too short");
        return;
    }
    if (t != ECommType::hello2) {
        // Replayed ciphertext from someone without the key must not act before a hello has passed.
        if (!c->hello_passed) {
            fail_link(c, "received '" + comm_type_to_string(t) + "' before a valid 'hello2'");
            return;
        }
        processComm(c, b, h, t);
        return;
    }

    // The text fields come from the peer, so each is read with its own size as the bound, and
    // those that are logged or stored go through printable.
    const auto* m = reinterpret_cast<const CommHello2*>(b->data);
    HelloFacts f;
    f.peer_hash = printable(read_text(m->cipher_hash, sizeof(m->cipher_hash)));
    f.peer_version = printable(read_text(m->version, sizeof(m->version)));
    const std::string uuid_text = read_text(m->uuid, sizeof(m->uuid));
    // A uuid that does not parse is set to nil, so admit_hello needs one test for both and answers
    // unusable_uuid.
    if (!try_parse_uuid(uuid_text, f.peer_uuid))
        f.peer_uuid = nil_uuid();
    f.peer_mode = static_cast<EMode>(m->mode);
    f.own_hash = Cipher::hash;
    f.own_version = QEL_VERSION;
    f.own_uuid = own_uuid;
    f.own_mode = mode;
    f.link_uuid = c->uuid;
    f.server_link = server_connections.count(c) != 0;
    f.any_server_link = !server_connections.empty();
    // tracker.get below is only called for an entry that exists, and the nil uuid is not looked up
    // at all.
    f.known = !f.peer_uuid.is_nil() && tracker.exists(f.peer_uuid);
    if (f.known) {
        const TrackerData& known = tracker.get(f.peer_uuid);
        // The links count as well as the mode: an entry may hold a server link while its recorded
        // mode does not say server.
        f.known_as_server = known.mode == EMode::server || server_connections.count(known.connection) ||
                            server_connections.count(known.pending_connection);
    }
    // admit_hello only decides; everything that closes links or changes the tracker follows from
    // here on.
    const HelloDecision decision = admit_hello(f);
    const UUID& u = f.peer_uuid;

    // Handled apart from the other refusals because it logs both hashes and names the
    // configuration file to look in.
    if (decision.verdict == HelloVerdict::wrong_fingerprint) {
        QLOG(error) << c->name << "local encryption/decryption cipher key and iv hash " << Cipher::hash
                    << " does not match peer hash " << f.peer_hash;
        QLOG(warning) << c->name << "connection will be closed due to previous error";
        QLOG(info) << c->name << "verify the cipher settings in " << conf_filename << " and try again";
        connection_failed(c);
        return;
    }
    if (decision.other_version) {
        QLOG(warning) << c->name << "peer version string " << f.peer_version
                      << " does not match local version string " << QEL_VERSION;
        QLOG(warning) << c->name << "our local version of QEL is " << (decision.own_older ? "older" : "newer")
                      << " than the peer; please consider upgrading";
    }
    // An empty refusal means admitted. A new verdict therefore needs a case that sets a text, or
    // its link would pass as if it were valid.
    std::string refusal;
    switch (decision.verdict) {
    case HelloVerdict::admit:
    case HelloVerdict::wrong_fingerprint: break;
    case HelloVerdict::unusable_uuid:
        refusal = "'hello2' carries an unusable uuid \"" + printable(uuid_text) + "\"";
        break;
    case HelloVerdict::own_uuid: refusal = "'hello2' carries our own uuid"; break;
    case HelloVerdict::uuid_changed:
        refusal = "uuid already assigned to this connection (" + uuid_to_string(c->uuid) +
                  ") but new hello2 received from " + mode_to_string(f.peer_mode) + " with uuid " + uuid_to_string(u);
        break;
    case HelloVerdict::direct_from_non_client:
        refusal = "'hello2' on a direct link comes from a " + mode_to_string(f.peer_mode) + ", not a client";
        break;
    case HelloVerdict::no_server_link:
        refusal = "'hello2' comes from a client -- need to connect to a server first";
        break;
    case HelloVerdict::unknown_peer:
        refusal = "refusing connection from unknown device (peer is not in our known list of peers)";
        break;
    case HelloVerdict::server_uuid_on_direct: refusal = "'hello2' on a direct link carries the uuid of a server"; break;
    }
    if (!refusal.empty()) {
        QLOG(error) << c->name << refusal;
        QLOG(warning) << c->name << "connection will be closed due to previous error";
        connection_failed(c);
        return;
    }

    if (decision.take_over) {
        // take_over is only set when the uuid is known, so the entry exists.
        TrackerData& d = tracker.get(u);
        if (d.pending_connection && d.pending_connection != c) {
            // The copy holds the old link for the whole call, even if connection_failed changes
            // the entry's own pointer.
            TConnPtr old = d.pending_connection;
            QLOG(warning) << c->name << "is replacing the previous pending connections to " << d.as_debug();
            connection_failed(old);
        }
        if (d.connection && d.connection != c) {
            TConnPtr old = d.connection;
            QLOG(warning) << c->name << "is replacing the previous direct connections to " << d.as_debug();
            connection_failed(old);
        }
    }

    // From here the entry describes this link's hello: the single values are overwritten, while
    // other_addresses only grows, so addresses from earlier hellos stay.
    TrackerData& d = tracker.add_active_entry(u, IPv4::from_network_bytes(m->address), c);
    d.hostname = printable(read_text(m->hostname, sizeof(m->hostname)));
    d.os_name = printable(read_text(m->os_name, sizeof(m->os_name)));
    d.version = f.peer_version;
    d.start_time = get_be32(m->start_time);
    d.boot_time = get_be32(m->boot_time);
    d.mode = f.peer_mode;
    d.message = "valid " + mode_to_string(f.peer_mode) + " connection";
    const std::set<IPv4> lan = read_lan_addresses(m->lan_addresses);
    d.other_addresses.insert(lan.begin(), lan.end());
    if (c->endpoint.address().is_v4() && !c->endpoint.address().is_unspecified())
        d.other_addresses.insert(IPv4(c->endpoint.address().to_v4().to_uint()));
    // Set after the last refusal and before the handler runs; from now on other message types are
    // accepted on this link.
    c->hello_passed = true;
    note_hello_passed(*c, d);
    c->hello_timer.cancel();
    // One older link per uuid at most (the most recently replaced, for a fallback): each
    // repeated or replayed hello2 would otherwise keep a descriptor for ever.
    auto& older = d.older_connections;
    // Dead and failed links go first, so that they don't take the one place: with A dead and B and
    // C alive, A is dropped, B is closed below and C stays.
    older.erase(std::remove_if(older.begin(), older.end(),
                               [](const std::weak_ptr<TCPConnection>& w) {
                                   const TConnPtr l = w.lock();
                                   return !l || l->failed;
                               }),
                older.end());
    while (older.size() > 1) {
        const TConnPtr old = older.front().lock();
        // Removed before the link is failed, so each round shortens the list whatever fail_link
        // does.
        older.erase(older.begin());
        // A repeated hello2 may come on a link that is itself in the list; it leaves the list but
        // stays open, being the link in use.
        if (old != c)
            fail_link(old, "a newer link of uuid " + uuid_to_string(u) +
                               " replaced this one, and one older link is kept; closing it");
    }
    QLOG(info) << c->name << "received 'hello2' from uuid " << u << " and the following addresses: "
               << ipset_to_string(d.other_addresses);

    // Runs last, so the program's own handler finds the tracker entry filled in and the replaced
    // links already dealt with.
    processComm(c, b, h, ECommType::hello2);
}

}  // namespace QEL
