/*
 * Builds the free overlay addresses of a network with 254 hosts, picks one for a client and judges
 * which remembered assignments have run out. Callers share one vector as the pool:
 * build_address_pool makes it, keep_back takes reserved addresses out, and choose_overlay_address
 * removes what it hands out. The lease functions change nothing; they judge only the records and
 * the time passed to them.
 */
#include "address_pool.hpp"

#include <algorithm>
#include <stdexcept>

#include "logging.hpp"

namespace QEL {

std::vector<IPv4> build_address_pool(const IPv4& network, bool sequential, const std::function<int()>& rand_source)
{
    const uint64_t n = network.to_uint();
    // The sum is made in 64 bits, so a network too near the top of the range is caught here
    // instead of wrapping round to low addresses.
    if (n + 254 > 0xffffffffULL)
        throw std::out_of_range("address_v4 from unsigned long");
    std::vector<IPv4> pool;
    pool.reserve(254);
    for (uint64_t a = n + 254; a >= n + 1; --a)
        pool.push_back(IPv4(static_cast<uint32_t>(a)));
    if (!sequential) {
        for (size_t i = 1; i < pool.size(); ++i) {
            // A Fisher-Yates shuffle: each position swaps with itself or a lower one. The cast to
            // an unsigned type keeps a negative random value from giving a negative index.
            const size_t j = static_cast<size_t>(rand_source()) % (i + 1);
            if (i != j)
                std::swap(pool[i], pool[j]);
        }
    }
    return pool;
}

namespace {
bool take_from_pool(std::vector<IPv4>& pool, const IPv4& a)
{
    auto it = std::find(pool.begin(), pool.end(), a);
    if (it == pool.end())
        return false;
    pool.erase(it);
    return true;
}

bool in_network(const IPv4& a, const IPv4& network)
{
    const uint32_t host = a.to_uint() - network.to_uint();
    return (a.to_uint() & 0xffffff00u) == network.to_uint() && host >= 1 && host <= 254;
}
}  // namespace

AddressChoice choose_overlay_address(const AddressRequest& request, const IPv4& network, bool sequential,
                                     std::vector<IPv4>& pool)
{
    IPv4 address = request.previous;
    if (!address.is_unspecified()) {
        auto holder = request.held_by_active.find(address);
        if (holder != request.held_by_active.end()) {
            QLOG(trace) << "ip address " << address << " has already been assigned to: " << holder->second;
            address = IPv4();
        } else if (!in_network(address, network) || request.held_by_others.count(address)) {
            // A claim from another overlay or one that collides with a remembered device is not honoured.
            QLOG(trace) << "previous address " << address << " of uuid " << request.uuid << " cannot be re-used";
            address = IPv4();
        } else {
            QLOG(trace) << "re-using previous address " << address << " for uuid " << request.uuid;
            if (std::find(pool.begin(), pool.end(), address) != pool.end()) {
                QLOG(trace) << "removing " << address << " from the IP pool";
                take_from_pool(pool, address);
            }
            return {address, AddressRule::reused};
        }
    }
    if (!request.other_addresses.empty() && !sequential) {
        const IPv4 real = *request.other_addresses.begin();
        const IPv4 candidate(network.to_uint() + (real.to_uint() & 0xff));
        QLOG(trace) << "looking to see if " << candidate << " is available for " << real;
        if (take_from_pool(pool, candidate)) {
            QLOG(trace) << "assigned " << candidate << " (similar to " << real << ")";
            return {candidate, AddressRule::similar};
        }
    }
    if (pool.empty())
        return {IPv4(), AddressRule::pool_empty};
    address = pool.back();
    pool.pop_back();
    QLOG(trace) << "assigned " << address << " to uuid " << request.uuid
                << " (number of IPv4 addresses remaining in pool: " << pool.size() << ")";
    return {address, AddressRule::next_free};
}

void keep_back(std::vector<IPv4>& pool, const std::set<IPv4>& held)
{
    // The addresses that stay keep their order, so the back of the pool is still the next to go.
    pool.erase(std::remove_if(pool.begin(), pool.end(), [&held](const IPv4& a) { return held.count(a) > 0; }),
               pool.end());
}

bool lease_expired(const Lease& lease, int64_t now, unsigned lease_days)
{
    if (lease_days == 0 || lease.connected || lease.last_connected <= 0)
        return false;
    // For 30 days the limit is 2592000 seconds, and an absence of exactly that long counts.
    // Widening before the multiplication matters: 32 bits would overflow from 49711 days on.
    return now - lease.last_connected >= static_cast<int64_t>(lease_days) * 86400;
}

std::optional<Lease> oldest_expired_lease(const std::vector<Lease>& leases, int64_t now, unsigned lease_days)
{
    std::optional<Lease> oldest;
    for (const Lease& l : leases) {
        if (l.address.is_unspecified() || !lease_expired(l, now, lease_days))
            continue;
        if (!oldest || l.last_connected < oldest->last_connected ||
            (l.last_connected == oldest->last_connected && l.uuid < oldest->uuid))
            oldest = l;
    }
    return oldest;
}

}  // namespace QEL
