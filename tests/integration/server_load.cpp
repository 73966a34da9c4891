// Many clients at once: distinct addresses, every frame relayed intact, and a server that
// still answers afterwards.

#include "relay_load.hpp"
#include "server_fixture.hpp"

namespace QEL {
namespace test {
namespace {

using ServerLoadTest = ServerTest;

TEST_F(ServerLoadTest, HundredClientsGetDistinctAddressesAndEveryFrame)
{
    start();
    LoadConfig config;
    config.port = port();
    config.clients = 100;
    config.frames_per_client = 20;
    config.window = 2;
    config.join_timeout = 20s;
    config.send_time = 15s;
    config.drain_timeout = 5s;
    const LoadResult r = run_relay_load(config);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(100u, r.joined);
    EXPECT_EQ(100u, r.addresses.size()) << "addresses handed out twice";
    EXPECT_EQ(2000u, r.frames_sent);
    EXPECT_EQ(r.frames_sent, r.frames_delivered);
    EXPECT_EQ(0u, r.misdelivered);
    EXPECT_EQ(0u, r.duplicates);
    EXPECT_EQ(0u, r.altered);

    ProtoClient late;
    const AddressInfo a = join(late, U("1a7e0000-0000-4000-8000-000000000001"));
    EXPECT_EQ(0u, r.addresses.count(a.address));
    EXPECT_TRUE(server->running());
}

// Links whose buffers the kernel sizes: with 16 frames of 1440 bytes in flight per client, a
// link must never sit on zero-window probes (2048-byte buffers made this relay crawl at 0.25 MB/s).
TEST_F(ServerLoadTest, ManyFramesInFlightPerClientAllArriveWithinBoundedTime)
{
    start();
    LoadConfig config;
    config.port = port();
    config.clients = 20;
    config.frames_per_client = 200;
    config.window = 16;
    config.frame_bytes = 1400;
    config.join_timeout = 20s;
    config.send_time = 30s;
    config.drain_timeout = 10s;
    const LoadResult r = run_relay_load(config);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(20u, r.joined);
    EXPECT_EQ(4000u, r.frames_sent);
    EXPECT_EQ(r.frames_sent, r.frames_delivered);
    EXPECT_EQ(0u, r.misdelivered + r.duplicates + r.altered);
    // About 6 MB: well under a second here, even on a busy machine; the stall needed over 20 s.
    EXPECT_LT(r.relay_seconds, 10.0);
    EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace test
}  // namespace QEL
