/*
 * Keeps what the program knows of each device in two maps: trk_map holds the entry of a uuid, and
 * qel_map leads from an overlay address to a uuid. An entry is first added inactive, becomes
 * active once a link is bound to its uuid, and on deactivation loses its links but stays in
 * trk_map until erase_entry. The link's own uuid ties both sides together: it is set before
 * activation and set back to nil on deactivation. Lookups by link go through that uuid, and
 * compare handles across the entries while it is nil.
 */
#include "tracker.hpp"

#include <algorithm>
#include <ctime>
#include <sstream>

#include "hull.hpp"
#include "logging.hpp"
#include "text.hpp"

namespace QEL {

namespace {
const char* yes_no(bool b) { return b ? "yes" : "no"; }
}  // namespace

// The active flag only records the socket's state at activation, so the socket is asked again
// here. The connection is tested first because the rest dereferences it.
bool TrackerData::is_fully_active() const
{
    return connection && connection->socket.is_open() && active && !qel_address.is_unspecified() &&
           !other_addresses.empty();
}

std::string TrackerData::as_debug() const
{
    // The two map answers at the end of the line come from the hull's tracker, even when this
    // entry belongs to another one.
    const Tracker& tracker = Hull::get().tracker;
    std::ostringstream os;
    os << "uuid: " << uuid_to_string(uuid) << ", mode: " << mode_to_string(mode) << ", qel address: " << qel_address
       << ", other address: " << ipset_to_string(other_addresses)
       << ", possible mesh: " << ipset_to_string(possible_mesh)
       << ", connection: " << static_cast<const void*>(connection.get()) << ", hostname: " << hostname
       << ", os name: " << os_name << ", use count: " << connection.use_count() << ", active: " << yes_no(active)
       << ", is_active: " << yes_no(is_fully_active())
       << ", trk_map[uuid]: " << yes_no(tracker.trk_map.count(uuid) != 0)
       << ", qel_map[addr]: " << yes_no(tracker.qel_map.count(qel_address) != 0);
    if (!message.empty())
        os << ", message: " << message;
    return os.str();
}

bool Tracker::exists(const IPv4& address) const { return qel_map.count(address) != 0; }

bool Tracker::exists(const UUID& uuid) const { return trk_map.count(uuid) != 0; }

bool Tracker::exists(const TConnPtr& c) const
{
    if (!c)
        return false;
    // A link with a uuid is answered by that uuid alone, without checking that the entry holds
    // this very link. The scan below serves links not yet identified, such as pending ones.
    if (!c->uuid.is_nil())
        return exists(c->uuid);
    for (const auto& entry : trk_map)
        if (entry.second.connection == c || entry.second.pending_connection == c)
            return true;
    return false;
}

// Nil means no known device. It is also the result for an address that get(address) has indexed
// under the nil uuid.
UUID Tracker::uuid_for_destination(const IPv4& address) const
{
    const auto it = qel_map.find(address);
    return it == qel_map.end() ? nil_uuid() : it->second;
}

TrackerData* Tracker::find(const UUID& uuid)
{
    const auto it = trk_map.find(uuid);
    return it == trk_map.end() ? nullptr : &it->second;
}

TrackerData& Tracker::get(const UUID& uuid)
{
    TrackerData& d = trk_map[uuid];
    // A nil uuid marks an entry that operator[] has just created. Stamping last_update then
    // matters, because the default time is the epoch and the next deactivate_old_entries would
    // take the entry for an old one.
    if (d.uuid.is_nil()) {
        d.uuid = uuid;
        d.last_update = std::chrono::system_clock::now();
    }
    return d;
}

TrackerData& Tracker::get(const IPv4& address)
{
    const auto it = qel_map.find(address);
    if (it != qel_map.end())
        return get(it->second);
    // An unknown address is indexed under nil and shares the one nil entry, so exists(address) is
    // true from here on.
    qel_map[address] = nil_uuid();
    return get(nil_uuid());
}

// A link without a uuid must already be held by an entry, otherwise this throws; no entry could be
// created for it. A link with a uuid goes through get(uuid), which creates a missing entry.
TrackerData& Tracker::get(const TConnPtr& c)
{
    static const char* const function = "QEL::TrackerData& QEL::Tracker::get(const TConnPtr&)";
    if (!c)
        throw_invalid_argument(function, -1, "connection pointer cannot be null");
    if (!c->uuid.is_nil())
        return get(c->uuid);
    for (auto& entry : trk_map)
        if (entry.second.connection == c || entry.second.pending_connection == c)
            return entry.second;
    throw_runtime_error(function, -1, "failed to find a valid connection");
}

// Yields at most one link per entry, the established one before the pending one. The set holds
// shared handles, so the links outlive a deactivation that happens while the caller walks through
// it. A null `excluded` leaves nothing out, which get_all_connections relies on.
std::set<TConnPtr> Tracker::get_all_connections_other_than(const TConnPtr& excluded) const
{
    std::set<TConnPtr> result;
    for (const auto& entry : trk_map) {
        const TrackerData& d = entry.second;
        // An entry whose established link is the excluded one may still offer its pending link.
        if (d.connection && d.connection != excluded)
            result.insert(d.connection);
        else if (d.pending_connection && d.pending_connection != excluded)
            result.insert(d.pending_connection);
    }
    return result;
}

std::set<TConnPtr> Tracker::get_all_connections() const { return get_all_connections_other_than(TConnPtr()); }

std::set<UUID> Tracker::get_all_uuids() const
{
    std::set<UUID> result;
    for (const auto& entry : trk_map)
        result.insert(entry.second.uuid);
    return result;
}

std::set<UUID> Tracker::get_all_active_uuids() const
{
    std::set<UUID> result;
    for (const auto& entry : trk_map)
        if (entry.second.is_fully_active())
            result.insert(entry.second.uuid);
    return result;
}

namespace {
// Refreshing an entry makes a peer that was never tried eligible at once, but a peer whose
// direct link failed keeps the back-off that the mesh pass gave it: every peer list refreshes
// every entry, and would otherwise bring the retries back every few minutes.
void keep_mesh_back_off(TrackerData& d)
{
    // Needs last_update to be set already. A next attempt due at 12:10 survives a refresh at
    // 12:05, while one due at 12:00 moves up to 12:05 and is thus due at once.
    if (d.next_mesh_attempt < d.last_update)
        d.next_mesh_attempt = d.last_update;
}
}  // namespace

TrackerData& Tracker::update_entry(const UUID& uuid)
{
    TrackerData& d = get(uuid);
    d.last_update = std::chrono::system_clock::now();
    keep_mesh_back_off(d);
    return d;
}

// Creates or refreshes the entry and clears its active flag, but leaves an existing link in place.
// Times go in before the back-off check, which compares against last_update.
TrackerData& Tracker::add_inactive_entry(const UUID& uuid, const IPv4& address)
{
    if (uuid.is_nil())
        throw_invalid_argument("QEL::TrackerData& QEL::Tracker::add_inactive_entry(const UUID&, const IPv4&)", -1,
                               "Cannot add a tracker entry with a null uuid.");
    QLOG(trace) << (exists(uuid) ? "updating entry for " : "creating new entry for ") << uuid_to_string(uuid)
                << " aka " << address;
    TrackerData& d = get(uuid);
    d.active = false;
    d.uuid = uuid;
    d.last_update = std::chrono::system_clock::now();
    keep_mesh_back_off(d);
    if (!address.is_unspecified()) {
        d.qel_address = address;
        qel_map[address] = uuid;
    }
    return d;
}

// Refreshes the entry as inactive first, then lets activate_entry switch it on through the link's
// uuid.
TrackerData& Tracker::add_active_entry(const UUID& uuid, const IPv4& address, const TConnPtr& c)
{
    static const char* const function =
        "QEL::TrackerData& QEL::Tracker::add_active_entry(const UUID&, const IPv4&, const TConnPtr&)";
    QLOG(trace) << "adding an active entry for " << uuid_to_string(uuid) << " at " << address;
    add_inactive_entry(uuid, address);
    if (!c)
        throw_invalid_argument(function, -1, "Cannot activate a tracker entry with a null connection.");
    // A link serves one uuid at a time. Repeating the call with the same uuid is accepted; another
    // uuid is possible only after deactivation has set the link's uuid back to nil.
    if (!c->uuid.is_nil() && c->uuid != uuid)
        throw_runtime_error(function, -1,
                            "UUID for connection to " + address.to_string() +
                                " has already been set to something else.");
    // Must come before activate_entry, which finds the entry by this uuid and throws on nil.
    c->uuid = uuid;
    return activate_entry(c);
}

TrackerData& Tracker::activate_entry(const TConnPtr& c)
{
    static const char* const function = "QEL::TrackerData& QEL::Tracker::activate_entry(const TConnPtr&)";
    if (!c)
        throw_invalid_argument(function, -1, "Cannot activate a tracker entry with a null connection.");
    if (c->uuid.is_nil())
        throw_invalid_argument(function, -1,
                               "Cannot activate a tracker entry for " + c->name + " with a null uuid.");
    TrackerData& d = get(c->uuid);
    QLOG(trace) << "activating entry: " << d.as_debug();
    // Activating the same link again records nothing. For a new link, the replaced one is
    // remembered weakly, and expired records are removed first so that the list does not grow with
    // every reconnect.
    if (d.connection && d.connection != c) {
        auto& older = d.older_connections;
        older.erase(std::remove_if(older.begin(), older.end(), [](const std::weak_ptr<TCPConnection>& w) { return w.expired(); }),
                    older.end());
        older.push_back(d.connection);
    }
    d.connection = c;
    // A link that closed before this point is still stored, but the entry stays inactive.
    d.active = c->socket.is_open();
    // Zero means no recorded end, so the next deactivation can write its own time.
    d.disconnected_at = 0;
    // The stored endpoint never throws; a link whose peer address is unknown or not IPv4 simply
    // contributes no address, so one odd link cannot stop the program.
    const boost::asio::ip::address& remote = c->endpoint.address();
    if (remote.is_v4() && !remote.is_unspecified())
        d.other_addresses.insert(IPv4(remote.to_v4().to_uint()));
    d.pending_connection.reset();
    // deactivate_entry removes the address from the index but leaves it in the entry, so a
    // returning device has to be indexed again here.
    if (!d.qel_address.is_unspecified())
        qel_map[d.qel_address] = c->uuid;
    QLOG(trace) << "activated entry: " << d.as_debug();
    return d;
}

// Drops the links and the index entry but keeps the addresses and names, so the device can come
// back and can still be written to the cache.
TrackerData& Tracker::deactivate_entry(const UUID& uuid)
{
    TrackerData& d = get(uuid);
    QLOG(trace) << (d.connection ? d.connection->name : std::string()) << "de-activate entry for "
                << uuid_to_string(uuid) << " (usage=" << d.connection.use_count() << ")";
    qel_map.erase(d.qel_address);
    // Done while the handle still exists. Others may hold the link longer, and with a nil uuid it
    // no longer leads to this entry.
    if (d.connection)
        d.connection->uuid = nil_uuid();
    d.connection.reset();
    d.pending_connection.reset();
    d.possible_mesh.clear();
    d.active = false;
    // The first end counts: an entry that lost its link at 1000 and is deactivated again at 1300
    // keeps 1000.
    if (d.disconnected_at == 0)
        d.disconnected_at = static_cast<int64_t>(std::time(nullptr));
    // Runs last, so the callback sees the finished state. It must not erase this entry, because
    // the reference `d` is returned afterwards.
    if (on_deactivate)
        on_deactivate(uuid);
    return d;
}

TrackerData& Tracker::deactivate_entry(const TConnPtr& c)
{
    // Copy: deactivating drops the link, which may be what `c` refers to.
    const UUID uuid = get(c).uuid;
    return deactivate_entry(uuid);
}

// Age is counted from last_update alone, so an entry with an open link also goes unless something
// refreshes it. With now at 1000 s the cutoff is 820: an entry of 819 is deactivated, one of 820
// stays. Entries remain in trk_map with their old time, so later passes deactivate them again and
// call on_deactivate again.
void Tracker::deactivate_old_entries(TimePoint now)
{
    if (now == TimePoint{})
        now = std::chrono::system_clock::now();
    const TimePoint cutoff = now - std::chrono::seconds(180);
    // The uuids are collected first because deactivate_entry runs a callback that may change
    // trk_map during the walk.
    std::set<UUID> old;
    for (const auto& entry : trk_map)
        if (entry.second.last_update < cutoff)
            old.insert(entry.second.uuid);
    for (const UUID& uuid : old) {
        QLOG(trace) << "de-activate " << uuid_to_string(uuid) << " from tracker (entry too old)";
        deactivate_entry(uuid);
    }
}

void Tracker::map_address(const IPv4& address, const UUID& uuid) { qel_map[address] = uuid; }

void Tracker::erase_entry(const UUID& uuid)
{
    // Several addresses may point at one uuid, for example through map_address, so the whole index
    // is searched. Erasing yields the next iterator, since the erased one is no longer valid.
    for (auto it = qel_map.begin(); it != qel_map.end();)
        it = it->second == uuid ? qel_map.erase(it) : std::next(it);
    trk_map.erase(uuid);
}

TConnPtr Tracker::get_shared_pointer(TCPConnection* p)
{
    static const char* const function = "QEL::TConnPtr QEL::Tracker::get_shared_pointer(QEL::TCPConnection*)";
    if (!p)
        throw_invalid_argument(function, -1, "Cannot find a shared pointer for \"nullptr\"");
    const TConnPtr c = find_link(Hull::get().server_connections, *this, p);
    if (!c)
        throw_invalid_argument(function, -1, "Cannot find a shared pointer for " + p->name);
    return c;
}

// Reuses the handle of an entry that already holds `p`, since a second independent handle would
// delete the link twice. Otherwise the new handle takes ownership, so `p` must be a heap object
// that no other shared pointer owns.
TConnPtr Tracker::create_shared_pointer(TCPConnection* p)
{
    if (!p)
        throw_invalid_argument("QEL::TConnPtr QEL::Tracker::create_shared_pointer(QEL::TCPConnection*)", -1,
                               "Cannot create a shared pointer for \"nullptr\"");
    const TConnPtr c = find_link(std::set<TConnPtr>(), *this, p);
    return c ? c : TConnPtr(p);
}

// Compares addresses only and does not dereference `p`. The returned copy shares ownership with
// the handle it was found in.
TConnPtr find_link(const std::set<TConnPtr>& server_links, const Tracker& tracker, const TCPConnection* p)
{
    if (!p)
        return TConnPtr();
    for (const TConnPtr& c : server_links)
        if (c.get() == p)
            return c;
    for (const auto& entry : tracker.trk_map) {
        if (entry.second.connection.get() == p)
            return entry.second.connection;
        if (entry.second.pending_connection.get() == p)
            return entry.second.pending_connection;
    }
    return TConnPtr();
}

}  // namespace QEL
