/*
 * Checks how the watchdog's time is read from the environment and turned into a ping interval,
 * then the two halves of stall detection: a comparison of waiting time with a timeout, and the
 * kernel's count of acknowledged bytes on a real loopback connection. The environment is shared by
 * the whole process, so the test that sets it clears it before and after.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "link_liveness.hpp"
#include "service_notify.hpp"

using namespace QEL;
using std::chrono::milliseconds;

TEST(ServiceNotify, WatchdogIsToldAtHalfItsTime)
{
    EXPECT_EQ(watchdog_ping_interval(0), milliseconds(0));
    EXPECT_EQ(watchdog_ping_interval(30000000), milliseconds(15000));
    EXPECT_EQ(watchdog_ping_interval(1000000), milliseconds(500));
    // Half of 1000 microseconds is 0.5 ms, which whole milliseconds would cut to 0, the result for
    // no watchdog at all; the interval stays at 1 ms.
    EXPECT_EQ(watchdog_ping_interval(1000), milliseconds(1));
}

TEST(ServiceNotify, NoWatchdogWithoutTheManagersSetting)
{
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    EXPECT_EQ(service_watchdog_usec(), 0u);
    setenv("WATCHDOG_USEC", "4000000", 1);
    EXPECT_EQ(service_watchdog_usec(), 4000000u);
    // Meant for another process.
    setenv("WATCHDOG_PID", "1", 1);
    EXPECT_EQ(service_watchdog_usec(), 0u);
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

TEST(LinkStall, StallsOnlyAfterTheTimeoutAndNeverWithoutOne)
{
    // The first value is in milliseconds, the timeout in seconds: 10 means 10000 ms, and reaching
    // it already counts as a stall.
    EXPECT_FALSE(link_stalled(milliseconds(9999), 10));
    EXPECT_TRUE(link_stalled(milliseconds(10000), 10));
    EXPECT_FALSE(link_stalled(milliseconds(1000000), 0));
}

namespace {
// Both ends of one TCP connection within this process. A failed step leaves server at -1, so
// checking server is enough to know that the whole set-up worked.
struct LoopbackPair {
    int listener = -1, client = -1, server = -1;
    LoopbackPair()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // Port 0 lets the kernel choose a free port; getsockname writes it back into the address
        // that connect uses.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        // The kernel finishes the handshake for a listening socket by itself, so connect returns
        // before accept is called and one thread is enough.
        if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return;
        server = ::accept(listener, nullptr, nullptr);
    }
    ~LoopbackPair()
    {
        for (int fd : {listener, client, server})
            if (fd >= 0)
                ::close(fd);
    }
};
}  // namespace

TEST(LinkStall, KernelCountsTheBytesThePeerAcknowledged)
{
    LoopbackPair p;
    ASSERT_GE(p.server, 0);
    uint64_t acked = 0;
    EXPECT_FALSE(tcp_bytes_acked(p.listener, acked)) << "a listening socket is not established";
    ASSERT_TRUE(tcp_bytes_acked(p.client, acked));
    const uint64_t before = acked;
    char data[5000];
    std::memset(data, 'x', sizeof(data));
    ASSERT_EQ(::send(p.client, data, sizeof(data), 0), static_cast<ssize_t>(sizeof(data)));
    // Acknowledgements may arrive after send returns, so the count is polled, 100 times 10 ms at
    // most.
    for (int i = 0; i < 100 && acked < before + sizeof(data); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
        ASSERT_TRUE(tcp_bytes_acked(p.client, acked));
    }
    EXPECT_EQ(acked, before + sizeof(data));
}
