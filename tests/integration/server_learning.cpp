// A real server learning which client each Ethernet address lives behind, as a switch does: a
// frame without a destination uuid goes only to the client its destination address was learnt
// behind, still as the very ciphertext that was sent, and to everyone while that is not known.

#include <map>
#include <vector>

#include "ethernet_frames.hpp"
#include "server_fixture.hpp"

namespace QEL {
namespace test {
namespace {

using ServerLearningTest = ServerTest;

const MacAddress HOST_A = 0x0200000000a1ULL;
const MacAddress HOST_B = 0x0200000000b1ULL;
const MacAddress NOBODY = 0x0200000000ffULL;

Frame frame(MacAddress dst, MacAddress src, uint8_t tag)
{
    Frame f = ipv4(dst, src, "10.20.0.1", "10.20.0.2");
    f.push_back(tag);
    return f;
}

// Sends `f` from `sender` without a destination uuid and tells which of `others` received it,
// checking that each copy is the ciphertext that was sent. A broadcast that follows it (from no
// learnt address) marks where the frame would have been.
std::vector<bool> relayed_to(ProtoClient& sender, const Frame& f, const std::vector<ProtoClient*>& others)
{
    static uint8_t marks = 0;
    const Frame marker = frame(BROADCAST, 0, ++marks);
    Bytes sent;
    EXPECT_TRUE(sender.send_data1(nil_uuid(), f, &sent));
    EXPECT_TRUE(sender.send_data1(nil_uuid(), marker));
    std::vector<bool> got;
    for (ProtoClient* r : others) {
        got.push_back(false);
        for (int i = 0; i < 4; ++i) {
            const Message m = r->read_until(ECommType::data1, 5s);
            EXPECT_TRUE(m.ok()) << to_string(m.status);
            if (!m.ok() || data1_frame(m) == marker)
                break;
            EXPECT_EQ(f, data1_frame(m));
            EXPECT_EQ(sent, m.wire) << "relayed ciphertext differs from what was sent";
            got.back() = true;
        }
    }
    return got;
}

}  // namespace

TEST_F(ServerLearningTest, UnicastGoesWhereItsAddressWasLastSeenAndEverywhereElseOtherwise)
{
    start();
    ProtoClient a, b, c;
    const UUID a_uuid = U("a0000000-0000-4000-8000-00000000000a");
    join(a, a_uuid);
    join(b, U("b0000000-0000-4000-8000-00000000000b"));
    join(c, U("c0000000-0000-4000-8000-00000000000c"));
    using Got = std::vector<bool>;

    // B's host says hello to everyone; from then on it is known to live behind B.
    EXPECT_EQ(Got({true, true}), relayed_to(b, frame(BROADCAST, HOST_B, 1), {&a, &c}));
    EXPECT_EQ(Got({true, false}), relayed_to(a, frame(HOST_B, HOST_A, 2), {&b, &c}));
    // A's host was learnt from that unicast: the answer goes to A only.
    EXPECT_EQ(Got({true, false}), relayed_to(b, frame(HOST_A, HOST_B, 3), {&a, &c}));
    // Unknown and group destinations go to everyone but the sender.
    EXPECT_EQ(Got({true, true}), relayed_to(a, frame(NOBODY, HOST_A, 4), {&b, &c}));
    EXPECT_EQ(Got({true, true}), relayed_to(a, frame(IPV4_MULTICAST, HOST_A, 5), {&b, &c}));
    // A frame whose destination seems to live behind its own sender is not sent back: everyone
    // else is asked, as for an unknown address.
    EXPECT_EQ(Got({true, true}), relayed_to(a, frame(HOST_A, HOST_A + 1, 6), {&b, &c}));
    // A frame that names its peer goes there whatever was learnt, and teaches where its source
    // lives: B's host moved behind C.
    ASSERT_TRUE(c.send_data1(a_uuid, frame(BROADCAST, HOST_B, 7)));
    EXPECT_EQ(frame(BROADCAST, HOST_B, 7), data1_frame(a.read_until(ECommType::data1, 5s)));
    EXPECT_EQ(Got({false, true}), relayed_to(a, frame(HOST_B, HOST_A, 8), {&b, &c}));
    // A frame shorter than an Ethernet header is relayed to everyone and teaches nothing.
    EXPECT_EQ(Got({true, true}), relayed_to(b, Frame(13, 0x02), {&a, &c}));

    // C leaves: what lived behind it is asked for everywhere again, not lost.
    const std::string c_link = c.link_suffix();
    c.close();
    ASSERT_TRUE(server->wait_for_record("warning", c_link, "connection has failed and will be deleted", 5s));
    EXPECT_EQ(Got({true}), relayed_to(a, frame(HOST_B, HOST_A, 9), {&b}));
}

}  // namespace test
}  // namespace QEL
