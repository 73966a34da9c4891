#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "repeating_timer.hpp"

namespace QEL {
namespace {

using namespace std::chrono_literals;

// Every re-arming timer of both programs goes through repeat_timer: its ticks, its delays and
// its ends are shown here once, on a real timer with short delays (io.run_for is the watchdog).
TEST(RepeatingTimer, WaitsAsLongAsEachTickReturnsUntilCancelled)
{
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io);
    const bool stopped = false;
    int ticks = 0;
    repeat_timer(timer, stopped, 1ms, [&] {
        ++ticks;
        // The third tick asks for an hour: no fourth comes while the test waits.
        return ticks < 3 ? std::chrono::steady_clock::duration(1ms) : std::chrono::steady_clock::duration(1h);
    });
    io.run_for(300ms);
    EXPECT_EQ(ticks, 3);
    EXPECT_GT(timer.expiry(), std::chrono::steady_clock::now() + 59min);

    // A cancelled wait ends the cycle: nothing is left to run.
    timer.cancel();
    io.restart();
    EXPECT_EQ(io.run_for(1s), 1u) << "only the cancelled wait's completion";
    EXPECT_EQ(ticks, 3);
}

TEST(RepeatingTimer, EndsOnceTheProgramStops)
{
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io);
    bool stopped = false;
    int ticks = 0;
    repeat_timer(timer, stopped, 1ms, [&] {
        if (++ticks == 2)
            stopped = true;
        return std::chrono::steady_clock::duration(1ms);
    });
    io.run_for(1s);
    EXPECT_TRUE(io.stopped()) << "the cycle ended by itself";
    EXPECT_EQ(ticks, 2);
}

TEST(RepeatingTimer, OneWaitRunsItsActionOnlyWhenItEndsOnItsOwn)
{
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io);
    const bool stopped = false;
    int runs = 0;
    after_wait(timer, stopped, 1h, [&] { ++runs; });
    boost::asio::post(io, [&] { timer.cancel(); });
    io.run_for(1s);
    EXPECT_EQ(runs, 0) << "cancelled";
    after_wait(timer, stopped, 1ms, [&] { ++runs; });
    // Arming again before it expired: only the second wait's action runs.
    after_wait(timer, stopped, 2ms, [&] { runs += 10; });
    io.restart();
    io.run_for(1s);
    EXPECT_EQ(runs, 10);
}

}  // namespace
}  // namespace QEL
