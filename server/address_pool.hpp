#pragma once
// Overlay address pool and the choice of a client's address; no I/O, so tests reach it directly.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "types.hpp"

namespace QEL {

// N+254 down to N+1 (taken from the back, so an unshuffled pool hands out .1, .2, ...);
// shuffled with `rand_source` unless `sequential`. Throws std::out_of_range past 32 bits.
std::vector<IPv4> build_address_pool(const IPv4& network, bool sequential, const std::function<int()>& rand_source);

struct AddressRequest {
    UUID uuid;
    IPv4 previous;                      // the entry's qel_address, 0.0.0.0 when none
    std::set<IPv4> other_addresses;     // the client's real addresses
    std::set<IPv4> held_by_others;      // overlay addresses owned by other tracker entries
    std::map<IPv4, std::string> held_by_active;  // ...of fully active entries, with their debug text
};

enum class AddressRule { reused, similar, next_free, pool_empty };

struct AddressChoice {
    IPv4 address;
    AddressRule rule;
};

// Previous address (when it belongs to the network and nobody else holds it), else the
// address "similar" to the lowest real address, else the back of the pool. Removes the
// chosen address from `pool`; pool_empty leaves 0.0.0.0.
AddressChoice choose_overlay_address(const AddressRequest& request, const IPv4& network, bool sequential,
                                     std::vector<IPv4>& pool);

// Takes out of `pool` every address in `held`: an address remembered for a client that has not
// come back yet is not handed to another while other addresses are free.
void keep_back(std::vector<IPv4>& pool, const std::set<IPv4>& held);

// A remembered assignment, as the lease rules see it.
struct Lease {
    UUID uuid;
    IPv4 address;
    bool connected = false;
    // Seconds since the epoch when the client was last connected (0: unknown, counts as now).
    int64_t last_connected = 0;
};

// Whether the client of `lease` has been away for `lease_days` or longer at `now` (seconds since
// the epoch); never when `lease_days` is 0 or the client is connected.
bool lease_expired(const Lease& lease, int64_t now, unsigned lease_days);

// The lease to end when a fresh address is needed and none is free: among those that hold an
// address and have expired, the one whose client has been away longest (the smaller uuid on a
// tie); none when no lease has expired.
std::optional<Lease> oldest_expired_lease(const std::vector<Lease>& leases, int64_t now, unsigned lease_days);

}  // namespace QEL
