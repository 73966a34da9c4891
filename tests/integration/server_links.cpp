// The message layer of a real server as a client sees it: the hello exchange, framing, the
// header and hello checks, and that one link's bad input closes only that link.

#include <cstring>
#include <functional>

#include "cipher.hpp"
#include "server_fixture.hpp"
#include "text.hpp"

namespace QEL {
namespace test {
namespace {

// Adds one check to the shared fixture, which the tests below run after a link has been refused or
// timed out. It goes through the whole path again with a new connection, so it would notice a
// server that is alive but no longer accepts, or that lost the bystander's link along with the bad
// one.
class ServerLinkTest : public ServerTest {
protected:
    // A fresh client joins and sends a frame to `bystander`, which must receive it: the server
    // still accepts, answers and relays for the links it has.
    void expect_still_serving(ProtoClient& bystander, const UUID& bystander_uuid, const std::string& tag)
    {
        ProtoClient probe;
        // The tag becomes the last group of the uuid, padded with zeros to 12 characters: "7"
        // gives 000000000007. Tags must therefore be hex digits, and each call within a test needs
        // its own tag so that no two probes share a uuid.
        join(probe, U("9e000000-0000-4000-8000-" + std::string(12 - std::min<size_t>(12, tag.size()), '0') +
                      tag.substr(0, 12)));
        ASSERT_TRUE(probe.send_data1(bystander_uuid, frame_of("still-serving-" + tag)));
        // Messages of other types that wait on the bystander's link are skipped, so it need not
        // have read everything sent to it since it joined.
        const Message m = bystander.read_until(ECommType::data1, 5s);
        ASSERT_TRUE(m.ok()) << to_string(m.status);
        EXPECT_EQ(frame_of("still-serving-" + tag), data1_frame(m));
    }
};

// Builds one plain header block whose version, type and announced size can each be wrong. The
// result is exactly 16 bytes, so it can be encrypted without padding.
Bytes header_block(uint8_t version, uint8_t type, unsigned long size)
{
    Bytes h = plain_message(type, {}, static_cast<long>(size));
    // plain_message has already filled in the header, so the version byte at offset 11 has to be
    // overwritten afterwards.
    h[11] = version;
    return h;
}

TEST_F(ServerLinkTest, HelloTravelsBothWaysAndTheServersComesFirst)
{
    start();
    ProtoClient c;
    ASSERT_TRUE(c.connect(port()));
    const Message first = c.read_message(5s);
    ASSERT_TRUE(first.ok()) << to_string(first.status);
    ASSERT_EQ(ECommType::hello2, first.type);
    EXPECT_EQ(201, first.packet_size);
    // The 201 bytes of the record need 7 bytes of padding to reach 13 whole blocks, 208 bytes.
    EXPECT_EQ(208u, first.wire.size());
    const HelloInfo h = parse_hello2(first);
    EXPECT_EQ(EMode::server, h.mode);
    EXPECT_EQ(TEST_SERVER_UUID, h.uuid);
    EXPECT_EQ("0.0.2-2198", h.version);
    EXPECT_EQ(Cipher::hash, h.cipher_hash);
    EXPECT_TRUE(h.address.is_unspecified());

    const UUID me = U("c1000000-0000-4000-8000-000000000001");
    ASSERT_TRUE(c.send_hello(me, EMode::client, {A("10.1.1.5")}, IPv4()));
    EXPECT_TRUE(server->wait_for_record("info", c.link_suffix(),
                                        "received 'hello2' from uuid " + uuid_to_string(me) +
                                            " and the following addresses: " +
                                            ipset_to_string({A("10.1.1.5"), A("127.0.0.1")}),
                                        5s));
    // Nothing is skipped here: address1 has to be the very next message after the hello2 exchange.
    const Message next = c.read_message(5s);
    ASSERT_TRUE(next.ok()) << to_string(next.status);
    EXPECT_EQ(ECommType::address1, next.type);
}

TEST_F(ServerLinkTest, ClientWithAnotherKeyIsClosedAtTheHeaderAndOthersStillJoin)
{
    start();
    ProtoClient bad;
    ASSERT_TRUE(bad.connect(port()));
    uint8_t other_key[32];
    uint8_t other_iv[16];
    for (int i = 0; i < 32; ++i)
        other_key[i] = static_cast<uint8_t>(0xa5 ^ i);
    for (int i = 0; i < 16; ++i)
        other_iv[i] = static_cast<uint8_t>(0x3c + i);
    // The hello2 itself is well formed and correctly padded; only the key and iv differ from the
    // server's, so any refusal comes from what decryption makes of it.
    const Bytes wire = encrypt_blocks(
        pkcs_pad(hello_record("c2000000-0000-4000-8000-000000000002", EMode::client, {}, IPv4())), other_key,
        other_iv);
    ASSERT_TRUE(bad.send_raw(wire));

    // What the server's key makes of that first block decides which header check refuses it.
    const Bytes seen = decrypt_blocks(wire.data(), 16);
    const auto* h = reinterpret_cast<const CommHeader1*>(seen.data());
    std::string expected;
    // The branches follow the order of the server's checks: version, then type, then size. A block
    // with several wrong fields is reported for the first of them only.
    if (h->protocol_version != 4)
        expected = "peer is using QEL protocol v" + std::to_string(h->protocol_version) +
                   " which is not compatible with our own QEL protocol v4";
    else if (h->comm_type < 1 || h->comm_type > 7)
        expected = "invalid communication type: #" + std::to_string(h->comm_type);
    else
        expected = "invalid number of bytes in communication command: " + std::to_string(h->size_of_packet());
    expect_closed_with(bad, "error", expected);
    // Whichever check refuses it, a header check that a wrong key explains points at the key.
    if (expected.rfind("invalid number of bytes", 0) != 0) {
        EXPECT_TRUE(server->has_record("warning", bad.link_suffix(),
                                       "possible cause: has the cipher key and iv been setup correctly in " + dir +
                                           "/s.conf?"));
    }
    // The link must fail at the header, before anything in the message is taken for a hello2.
    EXPECT_FALSE(server->has_record("info", bad.link_suffix(), "received 'hello2'"));

    ProtoClient good;
    join(good, U("c3000000-0000-4000-8000-000000000003"));
}

TEST_F(ServerLinkTest, BadHeadersCloseOnlyThatLink)
{
    struct Case {
        const char* what;
        Bytes header;
        std::string error;
    };
    const std::string conf = dir + "/s.conf";
    // Each header has a single wrong field, and the others hold values that pass (version 4, type
    // 3, 48 bytes), so the expected error can come from one check only. The sizes probe both ends
    // of the range: 2049 is too large, and 16 would be a header without a body.
    const Case cases[] = {
        {"old protocol", header_block(3, 3, 48),
         "peer is using QEL protocol v3 which is not compatible with our own QEL protocol v4"},
        {"type 0", header_block(4, 0, 48), "invalid communication type: #0"},
        {"type 9", header_block(4, 9, 48), "invalid communication type: #9"},
        {"2049 bytes", header_block(4, 3, 2049), "invalid number of bytes in communication command: 2049"},
        {"16 bytes", header_block(4, 3, 16), "invalid number of bytes in communication command: 16"},
    };
    start();
    ProtoClient bystander;
    const UUID bystander_uuid = U("b0000000-0000-4000-8000-00000000000b");
    join(bystander, bystander_uuid);
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ProtoClient c;
        ASSERT_TRUE(c.connect(port()));
        // Only the header block is sent, never the 48 or 2049 bytes it announces. The server has
        // to refuse it at once instead of waiting for a remainder that does not come.
        ASSERT_TRUE(c.send_raw(encrypt_blocks(k.header)));
        expect_closed_with(c, "error", k.error);
        if (k.error.rfind("invalid communication type", 0) == 0 || k.error.rfind("peer is using", 0) == 0) {
            EXPECT_TRUE(server->has_record("warning", c.link_suffix(),
                                           "possible cause: has the cipher key and iv been setup correctly in " +
                                               conf + "?"));
        }
        // The counter gives each probe its own tag and so its own uuid and frame; a frame left
        // over from an earlier case could not pass for this one.
        expect_still_serving(bystander, bystander_uuid, std::to_string(++n));
    }
}

// 17 to 31 bytes travel as 32, 32 as 48: the server must read exactly the padded remainder,
// or the next message on the link would be read out of step.
TEST_F(ServerLinkTest, ShortMessagesOfOtherTypesAreFramedByTheirPaddedSize)
{
    start();
    ProtoClient receiver;
    const UUID receiver_uuid = U("d0000000-0000-4000-8000-00000000000d");
    join(receiver, receiver_uuid);
    ProtoClient sender;
    join(sender, U("d1000000-0000-4000-8000-0000000000d1"));
    const struct {
        uint8_t type;
        // Sizes include the 16-byte header. 17 and 31 bytes take 15 and 1 bytes of padding to fill
        // 32, while 32 and 47 take 16 and 1 to fill 48.
        size_t size;
    } cases[] = {{4, 17}, {1, 17}, {4, 31}, {4, 32}, {1, 47}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.size) + " bytes of type " + std::to_string(k.type));
        ASSERT_TRUE(sender.send_plain(plain_message(k.type, Bytes(k.size - 16, 0x42))));
        const Bytes frame = frame_of("after-" + std::to_string(k.size));
        // The data1 directly behind the odd-sized message is the real check. If the server read a
        // block too few or too many, it would take the wrong bytes for this header and the frame
        // would not arrive.
        ASSERT_TRUE(sender.send_data1(receiver_uuid, frame));
        const Message m = receiver.read_until(ECommType::data1, 5s);
        ASSERT_TRUE(m.ok()) << to_string(m.status);
        EXPECT_EQ(frame, data1_frame(m));
    }
    // All cases share the one sender link, which must have survived every one of them.
    EXPECT_FALSE(server->has_record("warning", sender.link_suffix(), "connection has failed"));

    // The same 17-byte message before a hello2 is framed too, and then refused.
    ProtoClient early;
    ASSERT_TRUE(early.connect(port()));
    ASSERT_TRUE(early.send_plain(plain_message(4, {0x42})));
    expect_closed_with(early, "error", "received 'list1' before a valid 'hello2'");
}

TEST_F(ServerLinkTest, BadInputClosesOnlyThatLinkAndTheServerKeepsServing)
{
    const std::string nil_text = "00000000-0000-0000-0000-000000000000";
    // Takes the record by value and returns the changed copy. The fingerprint must be replaced
    // before padding and encryption, so that it is the only thing wrong with the message.
    auto with_hash = [](Bytes hello, const std::string& hash) {
        write_text(reinterpret_cast<CommHello2*>(hello.data())->cipher_hash, 20, hash);
        return hello;
    };
    // A 32-byte frame that announces 20 bytes, with the given last byte (the padding count).
    auto padded_with = [](uint8_t last) {
        Bytes raw = plain_message(3, Bytes(4, 0), 20);
        raw.resize(32, 0);
        raw[31] = last;
        return encrypt_blocks(raw);
    };
    // The same for a data1 message long enough that the server decrypts only its head and last
    // block: 300 bytes announced, 304 on the wire.
    auto long_padded_with = [](uint8_t last) {
        Bytes raw = plain_message(3, Bytes(284, 0), 300);
        raw.resize(304, 0);
        raw[303] = last;
        return encrypt_blocks(raw);
    };
    const UUID first = U("e1000000-0000-4000-8000-0000000000e1");
    const UUID second = U("e2000000-0000-4000-8000-0000000000e2");
    struct Case {
        const char* what;
        bool hello_first;  // joins with a valid hello2 before the bad input
        Bytes wire;        // sent as it is
        std::string error;
    };
    // Several cases also fix the order of the checks. "padding byte 0" is a data1 sent before any
    // hello2, yet the padding error is expected, so padding is judged first. The data1 sent before
    // a hello2 on purpose is 46 bytes long, so it cannot be refused as too short instead.
    const Case cases[] = {
        {"uuid text that does not parse", false,
         encrypt_blocks(pkcs_pad(hello_record("not-a-uuid", EMode::client, {}, IPv4()))),
         "'hello2' carries an unusable uuid \"not-a-uuid\""},
        {"nil uuid", false, encrypt_blocks(pkcs_pad(hello_record(nil_text, EMode::client, {}, IPv4()))),
         "'hello2' carries an unusable uuid \"" + nil_text + "\""},
        {"the server's own uuid", false,
         encrypt_blocks(pkcs_pad(hello_record(TEST_SERVER_UUID, EMode::client, {}, IPv4()))),
         "'hello2' carries our own uuid"},
        {"another cipher fingerprint", false,
         encrypt_blocks(pkcs_pad(with_hash(hello_record(uuid_to_string(first), EMode::client, {}, IPv4()),
                                           "abc-def-012"))),
         "local encryption/decryption cipher key and iv hash " + Cipher::hash + " does not match peer hash abc-def-012"},
        {"data1 before hello2", false, encrypt_blocks(pkcs_pad(plain_message(3, Bytes(30, 0)))),
         "received 'data1' before a valid 'hello2'"},
        {"stats1 before hello2", false, encrypt_blocks(pkcs_pad(plain_message(5, Bytes(272 - 16, 0)))),
         "received 'stats1' before a valid 'hello2'"},
        {"padding byte 0", false, padded_with(0), "discarding a message whose padding is invalid"},
        {"padding byte 17", true, padded_with(17), "discarding a message whose padding is invalid"},
        {"padding longer than the message", true, padded_with(16),
         "decrypted message holds 16 bytes, fewer than the 20 it announces"},
        {"long data1, padding byte 0", true, long_padded_with(0), "discarding a message whose padding is invalid"},
        {"long data1, padding byte 17", true, long_padded_with(17), "discarding a message whose padding is invalid"},
        {"long data1, padding longer than the message", true, long_padded_with(16),
         "decrypted message holds 288 bytes, fewer than the 300 it announces"},
        {"short stats1", true, encrypt_blocks(pkcs_pad(plain_message(5, Bytes(100 - 16, 0)))),
         "'stats1' message of 100 bytes is too short"},
        {"data1 shorter than 32 bytes", true, encrypt_blocks(pkcs_pad(plain_message(3, Bytes(4, 0)))),
         "'data1' message of 20 bytes is too short"},
        {"uuid changed on the link", true,
         encrypt_blocks(pkcs_pad(hello_record(uuid_to_string(second), EMode::client, {}, IPv4()))),
         "uuid already assigned to this connection (" + uuid_to_string(first) +
             ") but new hello2 received from client with uuid " + uuid_to_string(second)},
    };
    start();
    ProtoClient bystander;
    const UUID bystander_uuid = U("b0000000-0000-4000-8000-00000000000b");
    join(bystander, bystander_uuid);
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ProtoClient c;
        if (k.hello_first) {
            // The cases that join reuse one uuid. `c` is destroyed at the end of each pass, so its
            // socket is closed before the next case joins with the same uuid.
            join(c, first);
        } else {
            ASSERT_TRUE(c.connect(port()));
        }
        ASSERT_TRUE(c.send_raw(k.wire));
        expect_closed_with(c, "error", k.error);
        EXPECT_TRUE(server->has_record("warning", c.link_suffix(), "connection has failed and will be deleted"));
        expect_still_serving(bystander, bystander_uuid, std::to_string(++n));
    }
}

TEST_F(ServerLinkTest, LinkWithoutHelloIsClosedAfterThirtySeconds)
{
    start();
    ProtoClient healthy;
    const UUID healthy_uuid = U("f0000000-0000-4000-8000-0000000000f0");
    join(healthy, healthy_uuid);
    ProtoClient silent;
    ASSERT_TRUE(silent.connect(port()));
    const auto t0 = std::chrono::steady_clock::now();
    // The server's own hello2 arrives on this link and is discarded by wait_closed, so only the
    // closing ends the wait. The 40 seconds leave room for the upper bound checked below.
    ASSERT_TRUE(silent.wait_closed(40s));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The clock starts only after connect has returned, when the server may already be counting,
    // so the measured wait can fall slightly short of the full timeout.
    EXPECT_GE(waited, HELLO_TIMEOUT_SECONDS - 1.0);
    EXPECT_LE(waited, HELLO_TIMEOUT_SECONDS + 5.0);
    EXPECT_TRUE(server->wait_for_record("error", silent.link_suffix(),
                                        "no valid 'hello2' received within 30 seconds; closing the link", 2s));
    // The timer is for links without a hello: the one that said hello long ago still works.
    expect_still_serving(healthy, healthy_uuid, "1");
}

}  // namespace
}  // namespace test
}  // namespace QEL
