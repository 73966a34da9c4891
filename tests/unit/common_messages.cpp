// Wire records: sizes, field offsets, byte order and what each setter writes.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host_facts.hpp"
#include "logging.hpp"
#include "messages.hpp"
#include "net_buffer.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace QEL {
namespace {

UUID uuid_of(const char* text) { return parse_uuid(text); }

IPv4 ip(const char* text)
{
    // EXPECT is used because ASSERT needs a function returning void. A bad literal marks the test
    // as failed, and the test goes on with the address as it is.
    IPv4 a;
    EXPECT_TRUE(IPv4::parse(text, a)) << text;
    return a;
}

// Records are written into a buffer's data area, which also holds whatever follows the record.
struct Area {
    std::unique_ptr<NetBuffer> buffer{new NetBuffer(NetBuffer::fully_decrypted)};
    // The fill value lets a test tell bytes that a setter wrote from bytes it left alone.
    Area(uint8_t fill = 0) { std::memset(buffer->data, fill, NET_BUFFER_SIZE); }
    uint8_t* bytes() { return buffer->data; }
    // The record is a view of the buffer and no constructor runs, so its fields hold the fill
    // value until set() writes them.
    template <class T> T* as() { return reinterpret_cast<T*>(buffer->data); }
};

struct FieldOffset {
    const char* field;
    size_t actual;
    size_t expected;
};

TEST(CommRecords, FieldOffsetsFollowTheWireLayout)
{
    // The expected offsets are written out as numbers so that a change in a struct cannot move
    // both sides. In hello2, for example, three addresses of 4 bytes start at 21, so start_time is
    // at 33, and two text fields of 40 bytes put hostname at 101 and cipher_hash at 141. Padding
    // added by the compiler would show up as a shift, since many of the offsets are odd.
    const FieldOffset fields[] = {
        {"header.random_bytes", offsetof(CommHeader1, random_bytes), 0},
        {"header.protocol_version", offsetof(CommHeader1, protocol_version), 11},
        {"header.packet_size", offsetof(CommHeader1, packet_size), 12},
        {"header.comm_type", offsetof(CommHeader1, comm_type), 14},
        {"header.reserved2", offsetof(CommHeader1, reserved2), 15},
        {"hello2.mode", offsetof(CommHello2, mode), 16},
        {"hello2.address", offsetof(CommHello2, address), 17},
        {"hello2.lan_addresses", offsetof(CommHello2, lan_addresses), 21},
        {"hello2.start_time", offsetof(CommHello2, start_time), 33},
        {"hello2.boot_time", offsetof(CommHello2, boot_time), 37},
        {"hello2.version", offsetof(CommHello2, version), 41},
        {"hello2.uuid", offsetof(CommHello2, uuid), 61},
        {"hello2.hostname", offsetof(CommHello2, hostname), 101},
        {"hello2.cipher_hash", offsetof(CommHello2, cipher_hash), 141},
        {"hello2.os_name", offsetof(CommHello2, os_name), 161},
        {"address1.network", offsetof(CommAddress1, network), 16},
        {"address1.netmask", offsetof(CommAddress1, netmask), 20},
        {"address1.address", offsetof(CommAddress1, address), 24},
        {"data1.destination_uuid", offsetof(CommData1, destination_uuid), 16},
        {"list2.number_of_entries", offsetof(CommList2, number_of_entries), 16},
        {"list2 entry.address", offsetof(CommList2Entry, address), 16},
        {"list2 entry.lan_addresses", offsetof(CommList2Entry, lan_addresses), 20},
        {"list2 entry.hostname", offsetof(CommList2Entry, hostname), 32},
        {"stats1.server_bytes_received", offsetof(CommStats1, server_bytes_received), 16},
        {"stats1.server_bytes_sent", offsetof(CommStats1, server_bytes_sent), 24},
        {"stats1.bytes_dropped", offsetof(CommStats1, bytes_dropped), 32},
        {"stats1.direct_bytes_received", offsetof(CommStats1, direct_bytes_received), 40},
        {"stats1.direct_bytes_sent", offsetof(CommStats1, direct_bytes_sent), 48},
        {"stats1.tap_bytes_received", offsetof(CommStats1, tap_bytes_received), 56},
        {"stats1.tap_bytes_sent", offsetof(CommStats1, tap_bytes_sent), 64},
        {"stats1.timestamp", offsetof(CommStats1, timestamp), 72},
        {"stats1.server_bps_in", offsetof(CommStats1, server_bps_in), 76},
        {"stats1.server_bps_out", offsetof(CommStats1, server_bps_out), 108},
        {"stats1.direct_bps_in", offsetof(CommStats1, direct_bps_in), 140},
        {"stats1.direct_bps_out", offsetof(CommStats1, direct_bps_out), 172},
        {"stats1.tap_bps_in", offsetof(CommStats1, tap_bps_in), 204},
        {"stats1.tap_bps_out", offsetof(CommStats1, tap_bps_out), 236},
        {"stats1.number_of_peers", offsetof(CommStats1, number_of_peers), 268},
    };
    for (const auto& f : fields)
        EXPECT_EQ(f.actual, f.expected) << f.field;
    // The largest record that a message may carry still pads into one buffer.
    EXPECT_EQ(sizeof(CommStats1) + 16 * MAX_STATS_PEERS, 2032u);
}

TEST(CommRecords, ByteOrderHelpersWriteNetworkOrderAndLittleEndianCounters)
{
    uint8_t b[8] = {};
    // The bytes are checked one by one, because a round trip alone would also pass with the order
    // reversed in both helpers.
    put_be16(b, 0x1234);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(get_be16(b), 0x1234);

    put_be32(b, 0xC0A82B01u);
    EXPECT_EQ(0, std::memcmp(b, "\xC0\xA8\x2B\x01", 4));
    EXPECT_EQ(get_be32(b), 0xC0A82B01u);

    put_le64(b, 0x0102030405060708ull);
    EXPECT_EQ(0, std::memcmp(b, "\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(get_le64(b), 0x0102030405060708ull);

    // The stats counters are the one little-endian field family on the wire.
    Area area;
    // The field starts at offset 64, so the lowest byte, 0x88, must be there and the highest,
    // 0x11, at 71.
    put_le64(area.as<CommStats1>()->tap_bytes_sent, 0x1122334455667788ull);
    EXPECT_EQ(area.bytes()[64], 0x88);
    EXPECT_EQ(area.bytes()[71], 0x11);
}

TEST(CommRecords, TextFieldsStayWithinTheirWidth)
{
    // A field that is full to the brim has no terminator; the byte after it belongs to the next field.
    const char packed[] = {'a', 'b', 'c', 'd', 'X', 'Y', '\0'};
    EXPECT_EQ(read_text(packed, 4), "abcd");
    // A terminator inside the field ends the text even though the width would allow more.
    EXPECT_EQ(read_text("ab\0cd", 5), "ab");

    char field[8];
    // The two Z bytes beyond the width of 6 must survive both writes.
    std::memset(field, 'Z', sizeof(field));
    // The rest of the field is filled with zeros, so nothing of an earlier, longer text stays
    // behind.
    write_text(field, 6, "hi");
    EXPECT_EQ(0, std::memcmp(field, "hi\0\0\0\0ZZ", 8));
    // Text that is too long is cut to the full width without a terminator, so it can be read back
    // just with a function that knows the width.
    write_text(field, 6, "toolongtext");
    EXPECT_EQ(0, std::memcmp(field, "toolonZZ", 8));

    const UUID u = uuid_of("00112233-4455-6677-8899-aabbccddeeff");
    uint8_t raw[16];
    write_uuid(raw, u);
    EXPECT_EQ(raw[0], 0x00);
    EXPECT_EQ(raw[15], 0xff);
    EXPECT_EQ(read_uuid(raw), u);
}

TEST(CommHeader, SetWritesVersionSizeAndTypeButLeavesReservedBytes)
{
    Area area(0xEE);
    auto* h = area.as<CommHeader1>();
    // 201 is 0x00C9, which puts 0x00 into byte 12 and 0xC9 into byte 13.
    h->set(ECommType::hello2, 201);
    EXPECT_EQ(h->size_of_packet(), 201);
    EXPECT_EQ(h->type(), ECommType::hello2);
    EXPECT_EQ(area.bytes()[11], 4);
    EXPECT_EQ(area.bytes()[12], 0x00);
    EXPECT_EQ(area.bytes()[13], 0xC9);
    EXPECT_EQ(area.bytes()[14], 6);
    // The plain header setter leaves these bytes as they were, so a caller that wants zeros there
    // has to clear the header first.
    for (int i : {4, 5, 6, 7, 8, 9, 10, 15})
        EXPECT_EQ(area.bytes()[i], 0xEE) << "reserved byte " << i;

    // Only the low 16 bits of the size travel.
    h->set(ECommType::data1, 0x10000 + 92);
    EXPECT_EQ(h->size_of_packet(), 92);

    // A header built by its constructor starts with all 16 bytes at zero, unlike one viewed in a
    // buffer.
    CommHeader1 fresh;
    const uint8_t zero[16] = {};
    EXPECT_EQ(0, std::memcmp(&fresh, zero, 16));
}

TEST(CommHeader, EverySetDrawsNewRandomBytes)
{
    std::set<uint32_t> seen;
    for (int i = 0; i < 8; ++i) {
        CommHeader1 h;
        h.set(ECommType::data1, 32);
        uint32_t r;
        // Copying the bytes avoids reading them through a pointer of another type.
        std::memcpy(&r, h.random_bytes, 4);
        seen.insert(r);
    }
    // Eight equal 32-bit draws in a row would mean the bytes are not drawn at all.
    EXPECT_GT(seen.size(), 1u);
}

TEST(CommAddress, CarriesThreeAddressesInNetworkOrder)
{
    Area area(0xFF);
    auto* m = area.as<CommAddress1>();
    // Three addresses of 4 bytes after the 16 bytes of the header make the expected size of 28.
    m->set(ip("192.168.43.0"), ip("255.255.255.0"), ip("192.168.43.7"));
    EXPECT_EQ(m->header.size_of_packet(), 28);
    EXPECT_EQ(m->header.type(), ECommType::address1);
    EXPECT_EQ(0, std::memcmp(area.bytes() + 16, "\xC0\xA8\x2B\x00\xFF\xFF\xFF\x00\xC0\xA8\x2B\x07", 12));
    // Here the reserved bytes do become zero although the area was filled with 0xFF, unlike with
    // the header's own set().
    for (int i = 4; i < 11; ++i)
        EXPECT_EQ(area.bytes()[i], 0) << "reserved byte " << i;

    const CommAddress1 built(ip("10.0.0.0"), ip("255.255.255.0"), ip("10.0.0.9"));
    EXPECT_EQ(IPv4::from_network_bytes(built.address), ip("10.0.0.9"));
    EXPECT_EQ(built.header.size_of_packet(), 28);
}

TEST(CommData, SetSizesByFrameAndKeepsTheFrame)
{
    struct Case {
        unsigned long frame;
        uint16_t size;
    } cases[] = {{60, 92}, {0, 32}, {MAX_FRAME_SIZE, 2047}};
    // The size is the frame plus 32 bytes, for the header and the destination UUID: 60 gives 92
    // and 0 gives 32. The last case ties the frame limit to 2047, the largest size expected here.
    for (const auto& c : cases) {
        Area area;
        // The frame is put in place before set() is called, as the setter writes in front of it.
        // Clearing the whole record area would destroy the data to be sent.
        std::memset(area.bytes() + 32, 0xAB, 60);
        const UUID dest = uuid_of("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
        area.as<CommData1>()->set(c.frame, dest);
        EXPECT_EQ(area.as<CommData1>()->header.size_of_packet(), c.size) << c.frame;
        EXPECT_EQ(area.as<CommData1>()->header.type(), ECommType::data1);
        EXPECT_EQ(read_uuid(area.bytes() + 16), dest);
        EXPECT_EQ(area.bytes()[32], 0xAB);
        // Byte 91 is the last of the 60 frame bytes that start at 32.
        EXPECT_EQ(area.bytes()[91], 0xAB);
    }
}

TEST(CommData, ProtoReadsTheEtherTypeOfTheCarriedFrame)
{
    Area area;
    area.as<CommData1>()->set(60, nil_uuid());
    // The carried frame starts at 32 and its EtherType follows two MAC addresses of 6 bytes, so it
    // is at 32 + 12 = 44.
    put_be16(area.bytes() + 44, 0x0800);
    EXPECT_EQ(proto_to_string(area.as<CommData1>()), "ipv4");
    // An EtherType without a name is shown in decimal: 0x88CC is 35020.
    put_be16(area.bytes() + 44, 0x88CC);
    EXPECT_EQ(proto_to_string(area.as<CommData1>()), "unknown (35020)");
}

TEST(CommList, SetSizesByEntries)
{
    struct Case {
        unsigned long entries;
        uint16_t size;
    } cases[] = {{0, 18}, {1, 90}, {20, 1458}};
    // The size is 18 bytes plus 72 for each entry: 18, 90 and, for 20 entries, 18 + 1440 = 1458.
    for (const auto& c : cases) {
        Area area(0x55);
        area.as<CommList2>()->set(c.entries);
        EXPECT_EQ(area.as<CommList2>()->header.size_of_packet(), c.size) << c.entries;
        EXPECT_EQ(area.as<CommList2>()->header.type(), ECommType::list2);
        EXPECT_EQ(get_be16(area.bytes() + 16), c.entries);
        EXPECT_EQ(area.bytes()[4], 0) << "reserved header bytes are zeroed";
        // The setter does not clear the entries, so whoever builds a list has to fill in each one
        // completely.
        EXPECT_EQ(area.bytes()[18], 0x55) << "entries are the caller's";
    }
}

TEST(CommStats, SetWritesPeersInOrderAfterTheRecord)
{
    Area area(0x55);
    const UUID low = uuid_of("00000000-0000-0000-0000-000000000001");
    const UUID high = uuid_of("ff000000-0000-0000-0000-000000000000");
    const time_t before = std::time(nullptr);
    // The set sorts its members, so the lower UUID is written first although it is named second.
    area.as<CommStats1>()->set({high, low});
    const time_t after = std::time(nullptr);

    auto* s = area.as<CommStats1>();
    // 272 bytes for the record and two UUIDs of 16 bytes each make 304.
    EXPECT_EQ(s->header.size_of_packet(), 304);
    EXPECT_EQ(s->header.type(), ECommType::stats1);
    EXPECT_EQ(get_be32(s->number_of_peers), 2u);
    EXPECT_EQ(read_uuid(area.bytes() + 272), low);
    EXPECT_EQ(read_uuid(area.bytes() + 288), high);
    // The clock is read on both sides of the call, so the test still holds if the second changes
    // in between.
    EXPECT_GE(get_be32(s->timestamp), uint32_t(before));
    EXPECT_LE(get_be32(s->timestamp), uint32_t(after));
    // Byte 100 lies inside server_bps_in, which covers 76 to 107; set() does not touch its value
    // after clearing it.
    EXPECT_EQ(area.bytes()[100], 0) << "the record itself is zeroed";
    EXPECT_EQ(area.bytes()[304], 0x55) << "nothing written past the last uuid";

    // The same record can be set again: size and count shrink to match the empty set.
    area.as<CommStats1>()->set({});
    EXPECT_EQ(s->header.size_of_packet(), 272);
    EXPECT_EQ(get_be32(s->number_of_peers), 0u);
}

TEST(CommStats, SetStopsAtWhatFitsIntoOneMessage)
{
    std::set<UUID> peers;
    for (int i = 0; i < 115; ++i) {
        UUID u = nil_uuid();
        // The first byte makes the UUIDs distinct and puts them in the order of i, so the UUID at
        // position k starts with the byte k.
        u.data[0] = uint8_t(i);
        peers.insert(u);
    }
    Area area(0x55);
    area.as<CommStats1>()->set(peers);
    // Five of the 115 peers are dropped without an error. The count in the record gives the number
    // written and not the number passed in.
    EXPECT_EQ(area.as<CommStats1>()->header.size_of_packet(), 2032);
    EXPECT_EQ(get_be32(area.as<CommStats1>()->number_of_peers), MAX_STATS_PEERS);
    EXPECT_EQ(area.bytes()[272 + 16 * 109], 109) << "the 110th uuid is the last one written";
    // This is the first byte after the 110 UUIDs, and it must keep its fill value.
    EXPECT_EQ(area.bytes()[2032], 0x55);
}

class CommHello : public ::testing::Test {
protected:
    test::LogCapture log;
    Area area{0xFF};
    // Members are initialised in the order they are declared, so the area has to stay above this
    // pointer into it.
    CommHello2* m = area.as<CommHello2>();
    // Written in upper case to show that the record carries the UUID in lower case.
    const UUID id = uuid_of("A1B2C3D4-0000-1111-2222-33334444ABCD");
};

TEST_F(CommHello, SetFillsEveryField)
{
    // Five addresses are given out of order for three slots, so both 192.168.1 addresses have to
    // be left out.
    const std::set<IPv4> addresses = {ip("192.168.1.30"), ip("10.0.0.2"), ip("172.16.0.1"), ip("192.168.1.4"),
                                      ip("8.8.4.4")};
    m->set(id, EMode::server, 0x01020304, "0f0-1ad-58e", addresses, ip("192.168.43.9"));

    EXPECT_EQ(m->header.size_of_packet(), 201);
    EXPECT_EQ(m->header.type(), ECommType::hello2);
    EXPECT_EQ(area.bytes()[16], 2);
    EXPECT_EQ(0, std::memcmp(area.bytes() + 17, "\xC0\xA8\x2B\x09", 4));
    // The three smallest addresses, ascending.
    EXPECT_EQ(0, std::memcmp(area.bytes() + 21, "\x08\x08\x04\x04\x0A\x00\x00\x02\xAC\x10\x00\x01", 12));
    EXPECT_EQ(0, std::memcmp(area.bytes() + 33, "\x01\x02\x03\x04", 4));
    const long boot = long(get_be32(area.bytes() + 37));
    // The boot time is worked out separately for the record and for this check, so a difference of
    // two seconds is accepted.
    EXPECT_LE(std::labs(boot - long(get_boot_timestamp())), 2);
    EXPECT_EQ(0, std::memcmp(area.bytes() + 41, "0.0.2-2198\0\0\0\0\0\0\0\0\0\0", 20));
    EXPECT_EQ(read_text(m->uuid, 40), "a1b2c3d4-0000-1111-2222-33334444abcd");
    // The UUID text has 36 characters and starts at 61, so the last four bytes of its 40-byte
    // field begin at 97 and must be zero.
    EXPECT_EQ(0, std::memcmp(area.bytes() + 97, "\0\0\0\0", 4));
    EXPECT_EQ(read_text(m->cipher_hash, 20), "0f0-1ad-58e");
    // Bytes 140 and 200 are the last ones of hostname and os_name. They stay zero, which limits
    // both texts to 39 characters.
    EXPECT_EQ(area.bytes()[140], 0);
    EXPECT_EQ(area.bytes()[200], 0);
    EXPECT_EQ(read_text(m->os_name, 40), get_os_name().substr(0, 39));
    EXPECT_EQ(area.bytes()[201], 0xFF) << "nothing written past the record";

    char host[256] = {};
    // The last byte of the zeroed array is withheld from the call, so the name is terminated even
    // if it had to be cut.
    gethostname(host, sizeof(host) - 1);
    // Without a dot find() returns npos, and substr() then keeps the whole name.
    const std::string expected_host = std::string(host).substr(0, std::string(host).find('.')).substr(0, 39);
    EXPECT_EQ(read_text(m->hostname, 40), expected_host);

    EXPECT_EQ(log.count("debug", "encryption/decryption cipher hash: 0f0-1ad-58e"), 1);
    EXPECT_EQ(log.count("debug", "hostname: " + expected_host), 1);
}

TEST_F(CommHello, EmptyAddressSetLeavesTheSlotsZero)
{
    // The constructor has to give the same guarantee as set() in a buffer: slots without an
    // address are zero, whatever the memory held before.
    const CommHello2 hello(id, EMode::client, 0, "x", {}, IPv4());
    const uint8_t zero[16] = {};
    EXPECT_EQ(0, std::memcmp(hello.lan_addresses, zero, 12));
    EXPECT_EQ(0, std::memcmp(hello.address, zero, 4));
    EXPECT_EQ(hello.mode, 1);
}

// Runs `check` in a child with a host name of its own; the parent's name is never touched.
int with_hostname(const char* name, bool (*check)(const CommHello2&))
{
    const pid_t pid = fork();
    if (pid == 0) {
        // A new UTS namespace keeps the changed host name inside the child. Creating it takes
        // privileges, so a failure has its own exit code, 77, apart from the 0 and 1 of the check.
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, std::strlen(name)) != 0)
            _exit(77);
        std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
        auto* m = reinterpret_cast<CommHello2*>(b->data);
        m->set(nil_uuid(), EMode::client, 0, "h", {}, IPv4());
        // _exit() skips the exit handlers and the flushing of stdio buffers copied from the
        // parent, which would otherwise print output twice. The result travels back as the exit
        // code alone; a failed EXPECT inside the check would be lost with the child.
        _exit(check(*m) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, so a crash cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CommHello, HostNameIsCutAtTheFirstDotAndAtThirtyNineCharacters)
{
    const int rc = with_hostname("alpha.lan", [](const CommHello2& m) {
        // The array is zero after "alpha", so comparing all 40 bytes shows that no part of "lan"
        // is left behind.
        static const char expected[40] = "alpha";  // the domain is zeroed too, not only the dot
        return std::memcmp(m.hostname, expected, 40) == 0;
    });
    ASSERT_NE(rc, 77) << "the test needs root to give its child a private host name";
    EXPECT_EQ(rc, 0);

    // The name has 46 characters, and the cut keeps 39 of them: 26 letters, 10 digits and "ABC". A
    // missing privilege would give 77 and fail here as well.
    EXPECT_EQ(0, with_hostname("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ", [](const CommHello2& m) {
                  return read_text(m.hostname, 40) == "abcdefghijklmnopqrstuvwxyz0123456789ABC";
              }));
}

TEST(CommTypes, NamesAndMinimumSizes)
{
    struct Case {
        unsigned char value;
        const char* name;
        size_t minimum;
    } cases[] = {{0, "unknown", 17},  {1, "hello1", 17}, {2, "address1", 28}, {3, "data1", 32},
                 {4, "list1", 17},    {5, "stats1", 272}, {6, "hello2", 201},  {7, "list2", 18},
                 {8, "invalid (8)", 17}, {200, "invalid (200)", 17}};
    // Types without a fixed size of their own, and values outside the list such as 8 and 200, need
    // 17 bytes: the 16 of the header and at least one more. Both overloads of the name function
    // must agree, for the raw byte as well as for the enum.
    for (const auto& c : cases) {
        EXPECT_EQ(comm_type_to_string(c.value), c.name);
        EXPECT_EQ(comm_type_to_string(ECommType(c.value)), c.name);
        EXPECT_EQ(minimum_message_size(ECommType(c.value)), c.minimum) << c.name;
    }
}

}  // namespace
}  // namespace QEL
