// Hostile peers against a running qel_server, for the end-to-end test. Speaks the wire
// protocol with the server's own cipher (read from /etc/qel.conf of the host it runs on) and
// misbehaves in one of several ways; prints one line per case and exits 0 only when the
// server reacted as it must in every case.
//
// Usage: qel_hostile_peer PORT MODE [ARGS]
//   malformed                 every message type malformed, one link per case
//   wrong-key                 a hello2 under another key
//   random LINKS              links sending random bytes
//   silent LINKS SECONDS      links that never send; all must be closed by the server in time
//   quick COUNT               connects closed at once, then a normal join must still work
//   flood FRAMES SIZE PID     a peer that never reads gets FRAMES frames of SIZE bytes; a third
//                             peer must still get a broadcast; prints the server's VmRSS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>

#include "cipher.hpp"
#include "options.hpp"
#include "proto_client.hpp"

using namespace QEL;
using namespace QEL::test;
using Clock = std::chrono::steady_clock;

namespace {

uint16_t port = 0;
int failures = 0;

void report(bool ok, const std::string& text)
{
    std::cout << (ok ? "ok:   " : "FAIL: ") << text << std::endl;
    if (!ok)
        ++failures;
}

UUID fresh_uuid()
{
    static boost::uuids::random_generator generate;
    return generate();
}

const std::set<IPv4> lan = {IPv4(0x0afafac8)};  // 10.250.250.200: any real address will do

Bytes header_block(uint8_t version, uint8_t type, uint16_t size)
{
    Bytes h = plain_message(type, {}, size);
    h.resize(16);
    h[11] = version;
    return h;
}

// The whole message, encrypted without padding: the bytes decide the padding themselves.
Bytes raw_blocks(Bytes plain)
{
    plain.resize((plain.size() + 15) / 16 * 16);
    return encrypt_blocks(plain);
}

struct Case {
    const char* what;
    bool hello_first;           // join first, then send
    std::function<Bytes(const std::string& server_uuid)> wire;
    bool closed;                // the server must close the link (else keep it)
};

Bytes padded(const Bytes& plain) { return encrypt_blocks(pkcs_pad(plain)); }

std::vector<Case> malformed_cases()
{
    std::vector<Case> cases = {
        {"hello2 with unparsable uuid text", false,
         [](const std::string&) { return padded(hello_record("not-a-uuid-{}", EMode::client, lan, IPv4())); }, true},
        {"hello2 with the nil uuid", false,
         [](const std::string&) {
             return padded(hello_record("00000000-0000-0000-0000-000000000000", EMode::client, lan, IPv4()));
         },
         true},
        {"hello2 with the server's own uuid", false,
         [](const std::string& own) { return padded(hello_record(own, EMode::client, lan, IPv4())); }, true},
        {"hello2 shorter than its record", false,
         [](const std::string&) { return padded(plain_message(6, Bytes(50, 0x41))); }, true},
        {"data1 before hello2", false,
         [](const std::string&) { return padded(plain_message(3, Bytes(60, 0))); }, true},
        {"address1 sent to the server", true,
         [](const std::string&) { return padded(plain_message(2, Bytes(12, 0x0a))); }, false},
        {"list2 sent to the server, counting 500 entries it lacks", true,
         [](const std::string&) { return padded(plain_message(7, Bytes{0x01, 0xf4, 0, 0})); }, false},
        {"data1 shorter than its record", true,
         [](const std::string&) { return padded(plain_message(3, Bytes(4, 0))); }, true},
        {"stats1 shorter than its record", true,
         [](const std::string&) { return padded(plain_message(5, Bytes(100, 0x31))); }, true},
        {"stats1 counting more peers than it holds", true,
         [](const std::string&) {
             Bytes body(sizeof(CommStats1) - 16 + 32, 0x37);
             put_be32(body.data() + sizeof(CommStats1) - 16 - 4, 0xffffffffu);
             return padded(plain_message(5, body));
         },
         false},
        {"header announcing 2048 bytes", true,
         [](const std::string&) { return encrypt_blocks(header_block(PROTOCOL_VERSION, 3, 2048)); }, true},
        {"header announcing 16 bytes", true,
         [](const std::string&) { return encrypt_blocks(header_block(PROTOCOL_VERSION, 3, 16)); }, true},
        {"unknown message type 9", true,
         [](const std::string&) { return encrypt_blocks(header_block(PROTOCOL_VERSION, 9, 40)); }, true},
        {"protocol version 3", true,
         [](const std::string&) { return encrypt_blocks(header_block(3, 3, 40)); }, true},
        {"padding byte 0", true,
         [](const std::string&) {
             Bytes m = plain_message(3, Bytes(32, 0));  // 48 bytes: padding would be a whole block
             m.resize(64, 0);
             return raw_blocks(m);
         },
         true},
        {"message shorter after padding than it announces", true,
         [](const std::string&) {
             Bytes m = plain_message(3, Bytes(84, 0));  // announces 100, padded to 112
             m.resize(112);                             // but claims a whole block of padding
             std::fill(m.begin() + 96, m.end(), 0x10);
             return raw_blocks(m);
         },
         true},
    };
    return cases;
}

int run_malformed()
{
    for (const Case& c : malformed_cases()) {
        ProtoClient p;
        std::string server_uuid;
        if (c.hello_first) {
            std::string error;
            if (p.join(port, fresh_uuid(), lan, &error).address.is_unspecified()) {
                report(false, std::string(c.what) + ": cannot join first: " + error);
                continue;
            }
        } else {
            if (!p.connect(port)) {
                report(false, std::string(c.what) + ": cannot connect");
                continue;
            }
            const Message hello = p.read_message(Millis(5000));
            server_uuid = parse_hello2(hello).uuid;
        }
        if (!p.send_raw(c.wire(server_uuid))) {
            report(false, std::string(c.what) + ": cannot send");
            continue;
        }
        if (c.closed)
            report(p.wait_closed(Millis(5000)), std::string(c.what) + ": link closed by the server");
        else
            report(!p.wait_closed(Millis(1000)), std::string(c.what) + ": ignored, link kept");
    }
    return failures;
}

int run_wrong_key()
{
    ProtoClient p;
    if (!p.connect(port)) {
        report(false, "wrong key: cannot connect");
        return failures;
    }
    uint8_t key[32], iv[16];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(0xa5 ^ i);
    for (int i = 0; i < 16; ++i)
        iv[i] = static_cast<uint8_t>(0x5a ^ i);
    const Bytes hello = hello_record(uuid_to_string(fresh_uuid()), EMode::client, lan, IPv4());
    p.send_raw(encrypt_blocks(pkcs_pad(hello), key, iv));
    report(p.wait_closed(Millis(5000)), "hello2 under another key: link closed by the server");
    return failures;
}

int run_random(int links)
{
    std::mt19937 random(12345);
    int closed = 0;
    for (int i = 0; i < links; ++i) {
        ProtoClient p;
        if (!p.connect(port))
            continue;
        Bytes noise(4096);
        for (auto& b : noise)
            b = static_cast<uint8_t>(random());
        p.send_raw(noise, Millis(2000));
        if (p.wait_closed(Millis(5000)))
            ++closed;
    }
    report(closed == links, std::to_string(closed) + " of " + std::to_string(links) +
                                " links sending random bytes closed by the server");
    return failures;
}

int run_silent(int links, int seconds)
{
    std::vector<std::unique_ptr<ProtoClient>> held;
    int opened = 0;
    for (int i = 0; i < links; ++i) {
        held.emplace_back(new ProtoClient);
        opened += held.back()->connect(port) ? 1 : 0;
    }
    std::cout << "silent: " << opened << " links opened" << std::endl;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int closed = 0;
    for (auto& p : held) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (p->is_open() && p->wait_closed(left.count() > 0 ? left : Millis(0)))
            ++closed;
    }
    report(closed == links, std::to_string(closed) + " of " + std::to_string(links) +
                                " links that never sent closed by the server within " + std::to_string(seconds) + " s");
    return failures;
}

int run_quick(int count)
{
    int connected = 0;
    for (int i = 0; i < count; ++i) {
        ProtoClient p;
        if (p.connect(port, Millis(2000)))
            ++connected;
    }
    ProtoClient p;
    std::string error;
    const bool joined = !p.join(port, fresh_uuid(), lan, &error).address.is_unspecified();
    report(connected == count && joined, std::to_string(connected) + " of " + std::to_string(count) +
                                             " quick connects; a join afterwards " +
                                             (joined ? "works" : "fails: " + error));
    return failures;
}

long vm_rss_kib(const std::string& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

int run_flood(int frames, int size, const std::string& server_pid)
{
    ProtoClient stalled, sender, third;
    std::string error;
    const UUID stalled_uuid = fresh_uuid();
    if (stalled.join(port, stalled_uuid, lan, &error).address.is_unspecified() ||
        third.join(port, fresh_uuid(), lan, &error).address.is_unspecified() ||
        sender.join(port, fresh_uuid(), lan, &error).address.is_unspecified()) {
        report(false, "flood: cannot join: " + error);
        return failures;
    }
    const long before = vm_rss_kib(server_pid);
    Bytes frame(static_cast<size_t>(size), 0x5a);
    const auto start = Clock::now();
    int sent = 0;
    for (; sent < frames; ++sent)
        if (!sender.send_data1(stalled_uuid, frame))
            break;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A broadcast frame (destination ff:ff:ff:ff:ff:ff, a local experimental EtherType).
    Bytes marker(60, 0);
    std::memset(marker.data(), 0xff, 6);
    marker[12] = 0x88;
    marker[13] = 0xb5;
    std::memcpy(marker.data() + 14, "qel-hostile-marker", 18);
    const auto sent_at = Clock::now();
    sender.send_data1(nil_uuid(), marker);
    bool reached = false;
    while (!reached) {
        const Message m = third.read_until(ECommType::data1, Millis(10000));
        if (!m.ok())
            break;
        reached = data1_frame(m) == marker;
    }
    const long ms = static_cast<long>(std::chrono::duration_cast<Millis>(Clock::now() - sent_at).count());
    const long after = vm_rss_kib(server_pid);
    std::cout << "flood: " << sent << " frames of " << size << " bytes to a peer that never reads in " << seconds
              << " s; server VmRSS " << before << " KiB before, " << after << " KiB after (+" << (after - before) / 1024
              << " MiB)" << std::endl;
    report(sent == frames, "flood: every frame handed to the server");
    report(reached, "flood: a third peer got the sender's broadcast " +
                        (reached ? "after " + std::to_string(ms) + " ms" : std::string("within 10 s")));
    report(before > 0 && after - before < 40 * 1024, "flood: server memory grew by less than 40 MiB");
    return failures;
}

void load_cipher()
{
    std::ifstream conf("/etc/qel.conf");
    StrMap config;
    read_config_items(conf, config);
    Cipher::initialize(config, "/etc/qel.conf");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: qel_hostile_peer PORT MODE [ARGS]" << std::endl;
        return 2;
    }
    quiet_logging();
    port = static_cast<uint16_t>(std::stoi(argv[1]));
    const std::string mode = argv[2];
    auto arg = [&](int i) { return i < argc ? std::stoi(argv[i]) : 0; };
    try {
        load_cipher();
        if (mode == "malformed")
            return run_malformed() ? 1 : 0;
        if (mode == "wrong-key")
            return run_wrong_key() ? 1 : 0;
        if (mode == "random")
            return run_random(arg(3)) ? 1 : 0;
        if (mode == "silent")
            return run_silent(arg(3), arg(4)) ? 1 : 0;
        if (mode == "quick")
            return run_quick(arg(3)) ? 1 : 0;
        if (mode == "flood" && argc > 5)
            return run_flood(arg(3), arg(4), argv[5]) ? 1 : 0;
    } catch (const std::exception& e) {
        std::cerr << "qel_hostile_peer: " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "qel_hostile_peer: unknown mode " << mode << std::endl;
    return 2;
}
