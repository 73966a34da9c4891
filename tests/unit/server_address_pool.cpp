/*
 * Checks how overlay addresses are handed out and when they are given up again. build_address_pool
 * makes the list of free addresses, keep_back takes remembered ones out of it, and
 * choose_overlay_address picks one for a request, removes it from the pool and names the rule that
 * decided. The lease tests work on plain values with the time passed in, so they need neither a
 * pool nor a clock.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "address_pool.hpp"
#include "test_support.hpp"

using namespace QEL;

namespace {
using test::ip;
// A linear congruential generator with a fixed seed, so every run shuffles alike. The state is
// kept between calls, and the mask clears the sign bit so that the result is not negative.
int counter_rand()
{
    static uint32_t n = 12345;
    n = n * 1103515245u + 12345u;
    return int(n & 0x7fffffff);
}
UUID uuid_n(int n)
{
    UUID u{};
    u.data[15] = uint8_t(n);
    return u;
}
}  // namespace

TEST(AddressPool, SequentialPoolHandsOutFromDotOneUpward)
{
    auto pool = build_address_pool(ip("192.168.43.0"), true, counter_rand);
    ASSERT_EQ(pool.size(), 254u);
    // The next free address is taken from the back, so a sequential pool is stored in descending
    // order, with .1 last.
    EXPECT_EQ(pool.back(), ip("192.168.43.1"));
    EXPECT_EQ(pool.front(), ip("192.168.43.254"));
    std::vector<IPv4> given;
    for (int i = 0; i < 3; ++i) {
        AddressRequest r;
        r.uuid = uuid_n(i + 1);
        // All three clients have the same real address, which would suggest .5 for each; the
        // sequential setting ignores it.
        r.other_addresses = {ip("10.1.1.5")};
        given.push_back(choose_overlay_address(r, ip("192.168.43.0"), true, pool).address);
    }
    EXPECT_EQ(given, (std::vector<IPv4>{ip("192.168.43.1"), ip("192.168.43.2"), ip("192.168.43.3")}));
}

TEST(AddressPool, ShuffledPoolHoldsTheSameAddresses)
{
    auto a = build_address_pool(ip("10.77.12.0"), false, counter_rand);
    auto b = build_address_pool(ip("10.77.12.0"), true, counter_rand);
    // The two pools differ in order only; the sorted comparison below shows that no address was
    // lost or doubled.
    EXPECT_NE(a, b);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.front(), ip("10.77.12.1"));
    EXPECT_EQ(a.back(), ip("10.77.12.254"));
}

TEST(AddressPool, OverflowingNetworkThrows)
{
    // From .128 the host numbers run past the end of the 32-bit range: 128 + 127 is 255, and the
    // next one overflows.
    EXPECT_THROW(build_address_pool(ip("255.255.255.128"), true, counter_rand), std::out_of_range);
}

// One request and the choice expected for it. The sets of texts are ordered by pointer, which does
// not matter because the test loop turns each text into an address before use.
struct ChoiceCase {
    const char* what;
    const char* previous;
    std::set<const char*> real;
    std::set<const char*> held_by_others;
    std::set<const char*> held_by_active;
    bool sequential;
    const char* expected;
    AddressRule rule;
};

TEST(AddressPool, ChoiceRules)
{
    const ChoiceCase cases[] = {
        {"similar to the lowest real address", "0.0.0.0", {"10.1.1.5", "127.0.0.1"}, {}, {}, false, "192.168.43.5", AddressRule::similar},
        {"sequential ignores similarity", "0.0.0.0", {"10.1.1.5"}, {}, {}, true, "192.168.43.1", AddressRule::next_free},
        {"previous address is re-used", "192.168.43.77", {"10.1.1.5"}, {}, {}, false, "192.168.43.77", AddressRule::reused},
        {"previous held by an active client", "192.168.43.77", {"10.1.1.5"}, {"192.168.43.77"}, {"192.168.43.77"}, false, "192.168.43.5", AddressRule::similar},
        {"previous held by a remembered client", "192.168.43.77", {"10.1.1.9"}, {"192.168.43.77"}, {}, false, "192.168.43.9", AddressRule::similar},
        {"previous outside the network", "10.9.9.9", {"10.1.1.6"}, {}, {}, false, "192.168.43.6", AddressRule::similar},
        {"previous is the network address", "192.168.43.0", {"10.1.1.7"}, {}, {}, true, "192.168.43.1", AddressRule::next_free},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh pool, since a choice takes its address out.
        auto pool = build_address_pool(ip("192.168.43.0"), true, counter_rand);
        AddressRequest r;
        r.uuid = uuid_n(1);
        r.previous = ip(c.previous);
        for (auto* a : c.real) r.other_addresses.insert(ip(a));
        for (auto* a : c.held_by_others) r.held_by_others.insert(ip(a));
        for (auto* a : c.held_by_active) r.held_by_active.emplace(ip(a), "someone");
        const size_t before = pool.size();
        const AddressChoice choice = choose_overlay_address(r, ip("192.168.43.0"), c.sequential, pool);
        EXPECT_EQ(choice.address, ip(c.expected));
        EXPECT_EQ(choice.rule, c.rule);
        // Exactly one address leaves the pool under each of these rules, and it is the one that
        // was chosen.
        EXPECT_EQ(pool.size(), before - 1);
        EXPECT_EQ(std::count(pool.begin(), pool.end(), choice.address), 0);
    }
}

TEST(AddressPool, SimilarAddressTakenFallsBackToNextFreeAndLogsRemaining)
{
    test::LogCapture log;
    auto pool = build_address_pool(ip("192.168.43.0"), true, counter_rand);
    AddressRequest first, second;
    first.uuid = uuid_n(1);
    second.uuid = uuid_n(2);
    first.other_addresses = second.other_addresses = {ip("10.1.1.5")};
    // The first client takes .5 out of the pool. The second would get the same one, finds it gone
    // and falls back to .1, which leaves 254 - 2 = 252 addresses.
    EXPECT_EQ(choose_overlay_address(first, ip("192.168.43.0"), false, pool).address, ip("192.168.43.5"));
    const AddressChoice c = choose_overlay_address(second, ip("192.168.43.0"), false, pool);
    EXPECT_EQ(c.rule, AddressRule::next_free);
    EXPECT_EQ(c.address, ip("192.168.43.1"));
    EXPECT_TRUE(log.contains("(number of IPv4 addresses remaining in pool: 252)"));
}

TEST(AddressPool, EmptyPoolIsNeverTakenFrom)
{
    std::vector<IPv4> pool;
    AddressRequest r;
    r.uuid = uuid_n(1);
    const AddressChoice c = choose_overlay_address(r, ip("192.168.43.0"), true, pool);
    // An empty pool is reported through the rule and an unspecified address, not through an
    // exception.
    EXPECT_EQ(c.rule, AddressRule::pool_empty);
    EXPECT_TRUE(c.address.is_unspecified());
}

// Remembered addresses stay out of the free pool while the others last.
TEST(AddressPool, RememberedAddressesAreKeptBack)
{
    std::vector<IPv4> pool = build_address_pool(ip("192.168.43.0"), true, counter_rand);
    keep_back(pool, {ip("192.168.43.1"), ip("192.168.43.2"), ip("192.168.43.7")});
    // 254 host addresses less the three held back.
    EXPECT_EQ(pool.size(), 251u);
    AddressRequest r;
    r.uuid = uuid_n(9);
    r.other_addresses = {ip("10.1.1.7")};
    // Neither the similar address nor the first of the sequence: both are someone's.
    const AddressChoice c = choose_overlay_address(r, ip("192.168.43.0"), false, pool);
    EXPECT_EQ(c.rule, AddressRule::next_free);
    // .7 would be the similar address, and .1 and .2 the next in sequence; with all three held
    // back, .3 is now last in the pool.
    EXPECT_EQ(c.address, ip("192.168.43.3"));
}

// Leases, with `now` passed in: a connected client's never ends; 0 days means never; otherwise
// the client away longest goes first once it is away for the whole lease.
TEST(AddressPool, LeaseExpiry)
{
    const int64_t day = 86400;
    const int64_t now = 1800000000;
    // `away` is in seconds and is turned into the time last connected by subtracting it from now.
    // The limit is inclusive: 30 * 86400 = 2592000 seconds away has expired, one second less has
    // not.
    struct Case {
        const char* what;
        bool connected;
        int64_t away;
        unsigned days;
        bool expired;
    } cases[] = {
        {"away exactly the lease", false, 30 * day, 30, true},
        {"a second short of it", false, 30 * day - 1, 30, false},
        {"connected", true, 400 * day, 30, false},
        {"leases switched off", false, 400 * day, 0, false},
        {"a one-day lease", false, day + 5, 1, true},
    };
    for (const Case& c : cases) {
        const Lease l{uuid_n(1), ip("192.168.43.5"), c.connected, now - c.away};
        EXPECT_EQ(lease_expired(l, now, c.days), c.expired) << c.what;
    }
    // A time of 0 stands for unknown. Taken as a date it would be decades ago and the address
    // would be given up at once.
    EXPECT_FALSE(lease_expired(Lease{uuid_n(1), ip("192.168.43.5"), false, 0}, now, 1)) << "time unknown";

    const std::vector<Lease> leases = {
        {uuid_n(1), ip("192.168.43.1"), false, now - 40 * day},
        {uuid_n(2), ip("192.168.43.2"), false, now - 90 * day},
        {uuid_n(3), ip("192.168.43.3"), true, now - 900 * day},  // connected: not a candidate
        {uuid_n(4), IPv4(), false, now - 999 * day},             // holds no address
        {uuid_n(5), ip("192.168.43.5"), false, now - 10 * day},
    };
    // Clients 1 and 2 are past 30 days, and 2 has been away longer, 90 days against 40. Clients 3
    // and 4 are further back in time but do not count.
    const std::optional<Lease> oldest = oldest_expired_lease(leases, now, 30);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->address, ip("192.168.43.2"));
    EXPECT_FALSE(oldest_expired_lease(leases, now, 0));
    // With a lease of 100 days even the 90 days of client 2 are too short.
    EXPECT_FALSE(oldest_expired_lease(leases, now, 100));
}
