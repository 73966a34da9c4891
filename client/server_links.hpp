#pragma once
// Decisions about a client's links to several servers of one overlay; no I/O, time passed in.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "types.hpp"

namespace QEL {

// How long a lost server link waits before its `failures`-th attempt (1 for the first): 1 s,
// doubling up to SERVER_RETRY_CAP, so that a revived server is rejoined well within a minute.
constexpr std::chrono::seconds SERVER_RETRY_CAP{20};
std::chrono::seconds server_retry_delay(unsigned failures);

// What a client does with the overlay address a server's address1 offers.
enum class OfferedAddress {
    take,        // the client has none yet: it raises its interface with it
    same,        // it is the client's own: the link has joined
    drop_link,   // another: the link closes and is tried again, asking for the client's own
    move_to_it,  // another, from the first server of the "server" option: the client moves to it
};
// `from_first_server`: the link is to the first server of the option's order that resolved, and
// there are several servers. That server's assignments win over the others', so that two clients
// which took one address from two servers (while those could not see each other's clients)
// settle on distinct addresses.
OfferedAddress judge_offered_address(bool have_address, const IPv4& own, const IPv4& offered, bool from_first_server);

// Whether a peer list entry may change the overlay address the client knows for a peer (`known`,
// 0.0.0.0 when none): lists of the relay server always may; those of other servers only name
// peers that have none yet, so that two servers' lists never pull a peer between two addresses.
bool list_may_set_address(bool from_relay, const IPv4& known);

// What the watch does with a joined server link that last delivered a message `quiet` ago.
enum class ServerProbe {
    none,   // heard recently enough
    probe,  // quiet for a probe interval: send an echo (an empty data1 to ourselves)
    fail,   // quiet for link_timeout: the server process is hung or gone
};
// Probes are sent only while another joined server can take over (`joined` >= 2): with one server
// the links carry nothing they did not carry before. `link_timeout` 0 turns the watch off.
ServerProbe server_probe_step(std::chrono::milliseconds quiet, unsigned link_timeout, size_t joined);
// How often the watch looks at the server links: a fifth of link_timeout, at least 1 s.
std::chrono::milliseconds server_probe_interval(unsigned link_timeout);

}  // namespace QEL
