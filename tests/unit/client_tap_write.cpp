#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "client_hull.hpp"

using namespace QEL;

// A device that takes no more frames must cost the frame, never the event loop; a frame that
// is not written is dropped, not sent.
TEST(TapWrite, FullDeviceDropsFramesWithoutWaiting)
{
    char name[] = "qel_client";
    char* argv[] = {name, nullptr};
    ClientHull hull(1, argv);
    const std::vector<uint8_t> frame(1400, 0x5a);

    hull.write_to_tun_tap(frame.data(), frame.size());
    EXPECT_EQ(hull.stats.last_minute.packets_dropped, 1u) << "no device yet";
    EXPECT_EQ(hull.stats.last_minute.tap_packets_sent, 0u);

    // A datagram socket pair stands in for the device: its queue fills after a few frames.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    hull.tun_tap_stream.assign(fds[0]);
    hull.tun_tap_stream.non_blocking(true);
    size_t sent = 0;
    for (int i = 0; i < 2000 && hull.stats.last_minute.packets_dropped < 2; ++i) {
        hull.write_to_tun_tap(frame.data(), frame.size());
        sent = hull.stats.last_minute.tap_packets_sent;
    }
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(hull.stats.last_minute.packets_dropped, 2u) << "the full queue never refused a frame";
    EXPECT_EQ(hull.stats.last_minute.tap_bytes_sent, sent * frame.size());
    EXPECT_EQ(hull.stats.last_minute.bytes_dropped, 2 * frame.size());
    ::close(fds[1]);
}
