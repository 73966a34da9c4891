// The client's handling of every message a server or a direct peer can send: address1,
// list2 (and the hosts block it rewrites), data1, and the types it must refuse.
#include <fcntl.h>

#include <stdexcept>
#include <string>

#include "client_hull.hpp"
#include "fuzz_support.hpp"

using namespace QEL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char arg0[] = "qel_client";
    static char* argv[] = {arg0, nullptr};
    // The first is the server's (the seeds' server link says hello with it).
    static const std::vector<UUID> known = {parse_uuid("6b1f3c1e-0d2a-4c5e-9a0b-999999999999"),
                                            parse_uuid("6b1f3c1e-0d2a-4c5e-9a0b-111111111111"),
                                            parse_uuid("6b1f3c1e-0d2a-4c5e-9a0b-222222222222"),
                                            parse_uuid("6b1f3c1e-0d2a-4c5e-9a0b-333333333333")};
    ClientHull hull(1, argv);
    fuzz::prepare_hull(hull);
    hull.overlay_address = IPv4(hull.network.to_uint() + 5);
    hull.tun_tap_name = "qel0";
    // As if the device were up already: a fuzz run must not raise real interfaces.
    hull.tun_tap_fd = ::open("/dev/null", O_RDWR);
    for (size_t i = 1; i < known.size(); ++i)
        hull.tracker.add_inactive_entry(known[i], IPv4(hull.network.to_uint() + 10 + i)).mode = EMode::client;
    std::vector<TConnPtr> links;
    links.push_back(fuzz::open_link(false));
    hull.server_connections.insert(links[0]);
    links.push_back(fuzz::open_link(true));
    links.push_back(fuzz::open_link(true));
    fuzz::Input in(data, size);
    // Only the server link's own messages may take it down: a direct peer must not.
    size_t current = 0;
    bool server_link_failed = false;
    auto verify = [&] {
        if (server_link_failed || !links[0]->failed)
            return;
        if (current != 0)
            __builtin_trap();
        server_link_failed = true;
    };
    try {
        fuzz::play_records(hull, links, known, in, [&](size_t index) {
            verify();
            current = index;
        });
        verify();
    } catch (const std::runtime_error& e) {
        // Losing the only server link ends the client on purpose; every other exception
        // (a peer's message ending the program) reaches the fuzzer as a finding.
        if (std::string(e.what()).find("No connection remains to the QEL server.") == std::string::npos)
            throw;
        verify();
    }
    // The links go before the hull whose event loop their sockets live on.
    hull.server_connections.clear();
    links.clear();
    return 0;
}
