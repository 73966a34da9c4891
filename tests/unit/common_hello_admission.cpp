/*
 * Checks the decision a host takes on a peer's hello2. Each case starts from one of three sets of
 * facts, changes some of them if needed, and compares the four parts of what admit_hello returns.
 * Several cases break two rules at once, so the verdict also shows which check runs first.
 * Reordering the checks can therefore fail a case even when each check still works alone.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "hello_admission.hpp"
#include "test_support.hpp"

namespace QEL {
namespace {

// A hello2 that passes: from a client to the server, same key, same version, a new uuid.
HelloFacts server_hears_a_client()
{
    HelloFacts f;
    f.peer_hash = f.own_hash = "0f0-1ad-58e";
    f.peer_version = f.own_version = "0.0.2-2198";
    f.peer_uuid = test::random_uuid();
    f.peer_mode = EMode::client;
    f.own_uuid = test::random_uuid();
    f.own_mode = EMode::server;
    return f;
}

// Another client's hello2 on a direct link of a client that has its server link and knows the peer.
HelloFacts client_hears_a_known_peer()
{
    // Starts from the server's facts so that fingerprint, version and uuids already pass and the
    // checks between clients decide. server_link is left alone, so the link counts as direct.
    HelloFacts f = server_hears_a_client();
    f.own_mode = EMode::client;
    f.any_server_link = true;
    f.known = true;
    return f;
}

// The client's own server link, answered by its server.
HelloFacts client_hears_its_server()
{
    // known is not set here and the hello is still admitted: a server answering on a server link
    // need not be known beforehand.
    HelloFacts f = server_hears_a_client();
    f.own_mode = EMode::client;
    f.peer_mode = EMode::server;
    f.server_link = f.any_server_link = true;
    return f;
}

struct Case {
    const char* name;
    // Called anew for each case, so one case's change never reaches the next.
    HelloFacts (*base)();
    // A std::function rather than a plain pointer, because one of the changes captures
    // someone_else. It runs after base, so it can copy one fact to another, such as own_uuid to
    // peer_uuid.
    std::function<void(HelloFacts&)> change;
    HelloVerdict verdict;
    // Expected true where a client admits another client. A server admitting a client expects
    // false, even if it already knows the peer.
    bool take_over;
    bool other_version;
    // Goes with other_version: a peer at 0.0.3-1 against our 0.0.2-2198 sets both, one at 0.0.1-9
    // sets other_version alone. The first also shows that the third number outweighs the one after
    // the dash.
    bool own_older;
};

TEST(HelloAdmission, EachCheckInItsOrder)
{
    const UUID someone_else = test::random_uuid();
    const Case cases[] = {
        {"a client joins the server", server_hears_a_client, [](HelloFacts&) {}, HelloVerdict::admit, false, false,
         false},
        {"wrong fingerprint", server_hears_a_client, [](HelloFacts& f) { f.peer_hash = "0f0-1ad-58f"; },
         HelloVerdict::wrong_fingerprint, false, false, false},
        {"the fingerprint comes first: nothing else is looked at", server_hears_a_client,
         [](HelloFacts& f) {
             // Three facts are wrong, yet other_version is expected false: versions are not
             // compared once the fingerprint has failed.
             f.peer_hash = "";
             f.peer_version = "9.9.9-1";
             f.peer_uuid = nil_uuid();
         },
         HelloVerdict::wrong_fingerprint, false, false, false},
        {"a newer peer is only warned about", server_hears_a_client, [](HelloFacts& f) { f.peer_version = "0.0.3-1"; },
         HelloVerdict::admit, false, true, true},
        {"an older peer is only warned about", server_hears_a_client, [](HelloFacts& f) { f.peer_version = "0.0.1-9"; },
         HelloVerdict::admit, false, true, false},
        {"another version and a refusal: both", server_hears_a_client,
         [](HelloFacts& f) {
             // A refusal over the uuid, unlike one over the fingerprint, comes after the version
             // comparison, so both version flags are still reported with it.
             f.peer_version = "0.0.3-1";
             f.peer_uuid = f.own_uuid;
         },
         HelloVerdict::own_uuid, false, true, true},
        {"no usable uuid", server_hears_a_client, [](HelloFacts& f) { f.peer_uuid = nil_uuid(); },
         HelloVerdict::unusable_uuid, false, false, false},
        {"our own uuid", server_hears_a_client, [](HelloFacts& f) { f.peer_uuid = f.own_uuid; }, HelloVerdict::own_uuid,
         false, false, false},
        {"the link already has another uuid", server_hears_a_client,
         [&](HelloFacts& f) { f.link_uuid = someone_else; }, HelloVerdict::uuid_changed, false, false, false},
        {"a repeated hello with the link's own uuid", server_hears_a_client,
         [](HelloFacts& f) { f.link_uuid = f.peer_uuid; }, HelloVerdict::admit, false, false, false},
        {"the server takes no part in the checks between clients", server_hears_a_client,
         [](HelloFacts& f) { f.known = f.known_as_server = true; }, HelloVerdict::admit, false, false, false},
        {"a client's server link, answered by its server", client_hears_its_server, [](HelloFacts&) {},
         HelloVerdict::admit, false, false, false},
        {"a server on a direct link", client_hears_its_server, [](HelloFacts& f) { f.server_link = false; },
         HelloVerdict::direct_from_non_client, false, false, false},
        {"a peer of unknown mode on a direct link", client_hears_a_known_peer,
         [](HelloFacts& f) { f.peer_mode = EMode::unknown; }, HelloVerdict::direct_from_non_client, false, false,
         false},
        {"another client, the mesh's way", client_hears_a_known_peer, [](HelloFacts&) {}, HelloVerdict::admit, true,
         false, false},
        {"another client before any server link", client_hears_a_known_peer,
         [](HelloFacts& f) { f.any_server_link = false; }, HelloVerdict::no_server_link, false, false, false},
        {"no server link comes before an unknown peer", client_hears_a_known_peer,
         [](HelloFacts& f) { f.any_server_link = f.known = false; }, HelloVerdict::no_server_link, false, false,
         false},
        {"an unknown peer on a direct link", client_hears_a_known_peer, [](HelloFacts& f) { f.known = false; },
         HelloVerdict::unknown_peer, false, false, false},
        {"a server's uuid on a direct link", client_hears_a_known_peer,
         [](HelloFacts& f) { f.known_as_server = true; }, HelloVerdict::server_uuid_on_direct, false, false, false},
        {"own uuid comes before the checks between clients", client_hears_a_known_peer,
         [](HelloFacts& f) {
             // Either change alone would refuse the hello; the expected verdict shows that the own
             // uuid is tested before known.
             f.peer_uuid = f.own_uuid;
             f.known = false;
         },
         HelloVerdict::own_uuid, false, false, false},
        {"a client answering on a server link takes over its entry", client_hears_a_known_peer,
         [](HelloFacts& f) {
             // On a direct link known_as_server leads to server_uuid_on_direct. On a server link
             // the same fact is accepted and the entry is taken over.
             f.server_link = true;
             f.known_as_server = true;
         },
         HelloVerdict::admit, true, false, false},
    };
    for (const Case& c : cases) {
        HelloFacts f = c.base();
        c.change(f);
        const HelloDecision d = admit_hello(f);
        EXPECT_EQ(int(d.verdict), int(c.verdict)) << c.name;
        EXPECT_EQ(d.take_over, c.take_over) << c.name;
        EXPECT_EQ(d.other_version, c.other_version) << c.name;
        EXPECT_EQ(d.own_older, c.own_older) << c.name;
    }
}

}  // namespace
}  // namespace QEL
