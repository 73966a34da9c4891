#include "hello_admission.hpp"

namespace QEL {

HelloDecision admit_hello(const HelloFacts& f)
{
    HelloDecision d;
    if (f.peer_hash != f.own_hash) {
        d.verdict = HelloVerdict::wrong_fingerprint;
        return d;
    }
    if (f.peer_version != f.own_version) {
        d.other_version = true;
        d.own_older = f.own_version < f.peer_version;
    }
    if (f.peer_uuid.is_nil()) {
        d.verdict = HelloVerdict::unusable_uuid;
        return d;
    }
    if (f.peer_uuid == f.own_uuid) {
        d.verdict = HelloVerdict::own_uuid;
        return d;
    }
    if (!f.link_uuid.is_nil() && f.link_uuid != f.peer_uuid) {
        d.verdict = HelloVerdict::uuid_changed;
        return d;
    }
    // Only another client may use a direct link; a "server" there could claim any overlay address.
    if (f.own_mode == EMode::client && !f.server_link && f.peer_mode != EMode::client) {
        d.verdict = HelloVerdict::direct_from_non_client;
        return d;
    }
    if (f.peer_mode == EMode::client && f.own_mode == EMode::client) {
        if (!f.any_server_link) {
            d.verdict = HelloVerdict::no_server_link;
            return d;
        }
        if (!f.known) {
            d.verdict = HelloVerdict::unknown_peer;
            return d;
        }
        // Taking over a server's entry would replace, and so drop, the link to that server.
        if (!f.server_link && f.known_as_server) {
            d.verdict = HelloVerdict::server_uuid_on_direct;
            return d;
        }
        d.take_over = true;
    }
    return d;
}

}  // namespace QEL
