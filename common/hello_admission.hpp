#pragma once
// Whether a received hello2 lets its link stay: decided from what the message says and what
// this end knows, without I/O or the hull. The message layer words the verdict in its log lines
// and acts on it (hello_received.cpp).

#include <string>

#include "types.hpp"

namespace QEL {

// What a hello2 says, and what this end knows of the link and of the uuid the hello names.
struct HelloFacts {
    // From the message.
    std::string peer_hash;  // the cipher fingerprint it carries
    std::string peer_version;
    UUID peer_uuid{};  // nil when its text does not parse
    EMode peer_mode = EMode::unknown;
    // This end.
    std::string own_hash;
    std::string own_version;
    UUID own_uuid{};
    EMode own_mode = EMode::unknown;
    // The link: the uuid a hello already gave it (nil before), whether it is one of this
    // client's links to a server, and whether this client has any.
    UUID link_uuid{};
    bool server_link = false;
    bool any_server_link = false;
    // The tracker's entry of peer_uuid: there is one, and it is a server's (by its mode, or
    // because it holds one of the server links).
    bool known = false;
    bool known_as_server = false;
};

enum class HelloVerdict {
    admit,
    wrong_fingerprint,       // another cipher key or IV
    unusable_uuid,           // no uuid, or the nil one
    own_uuid,                // our own uuid came back
    uuid_changed,            // the link already belongs to another uuid
    direct_from_non_client,  // on a client's direct link, a peer that says it is no client
    no_server_link,          // from another client before this client has a server link
    unknown_peer,            // from another client that no peer list named
    server_uuid_on_direct,   // on a client's direct link, the uuid of a server
};

struct HelloDecision {
    HelloVerdict verdict = HelloVerdict::admit;
    // The peer runs another version: warned about, and no reason to refuse. Only set when the
    // fingerprints matched (the check comes after theirs); `own_older` says which way round.
    bool other_version = false;
    bool own_older = false;
    // Admitted between two clients: this link takes the place of the entry's other links.
    bool take_over = false;
};

// The checks in their order; the first that fails decides.
HelloDecision admit_hello(const HelloFacts& f);

}  // namespace QEL
