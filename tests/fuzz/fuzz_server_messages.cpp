// The server's handling of every message a client can send: hello2 checks, relaying,
// statistics, and the types it must refuse, with arbitrary bodies and size fields.
#include <memory>

#include "fuzz_support.hpp"
#include "server_hull.hpp"

using namespace QEL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<UUID> known = {parse_uuid("6b1f3c1e-0d2a-4c5e-9a0b-111111111111"),
                                            parse_uuid("6b1f3c1e-0d2a-4c5e-9a0b-222222222222"),
                                            parse_uuid("6b1f3c1e-0d2a-4c5e-9a0b-333333333333")};
    const std::unique_ptr<ServerHull> server = fuzz::new_server();
    ServerHull& hull = *server;
    std::vector<TConnPtr> links;
    for (int i = 0; i < 4; ++i)
        links.push_back(fuzz::open_link(false));
    fuzz::Input in(data, size);
    fuzz::play_records(hull, links, known, in);
    // The links go before the hull whose event loop their sockets live on.
    links.clear();
    return 0;
}
