/*
 * Checks the Graphviz text that describes the server, its clients and the links between them. The
 * GvNames tests cover node names, colours and escaping; the DiagramText tests fill a DiagramInput
 * by hand and compare parts of what network_diagram_text returns; the DiagramHull tests let a real
 * hull collect that input from its tracker and write the file. Two tests also run the Graphviz
 * programs, so dot and circo must be installed. Times are set relative to NOW, which makes ages
 * and printed dates exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "files.hpp"
#include "logging.hpp"
#include "messages.hpp"
#include "network_diagram.hpp"
#include "server_hull.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace QEL {
namespace {

constexpr time_t NOW = 1700000000;  // 2023-11-14 22:13:20 UTC

// EXPECT is used because ASSERT cannot stand in a function that returns a value, so a text that
// does not parse marks the test as failed but lets it go on.
IPv4 ip(const std::string& text)
{
    IPv4 a;
    EXPECT_TRUE(IPv4::parse(text, a)) << text;
    return a;
}

// The line of `text` that starts with `prefix`; empty when there is none.
std::string line_starting_with(const std::string& text, const std::string& prefix)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack a newline; it then ends where the text ends.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line;
        // Steps over the newline. After the last line this lies beyond the size, which ends the
        // loop.
        pos = end + 1;
    }
    return "";
}

// Double quotes that open or close a DOT string, i.e. not preceded by an escaping backslash.
int unescaped_quotes(const std::string& line)
{
    // A backslash uses up the character after it, so in \\" the quote counts and in \" it does
    // not. Looking only at the character before a quote would get the first case wrong.
    int n = 0;
    bool escaped = false;
    for (char ch : line) {
        if (escaped)
            escaped = false;
        else if (ch == '\\')
            escaped = true;
        else if (ch == '"')
            ++n;
    }
    return n;
}

// The rate texts all differ, so a diagram that swaps two fields does not match. Byte order varies
// within the record: the timestamp and the number of peers are big endian, the byte counters
// little endian.
CommStats1 stats_record(time_t timestamp)
{
    CommStats1 s;
    // Counters that a test leaves alone are expected to print as 0.00 Bytes, so the record is
    // reset before it is filled.
    s.set({});
    put_be32(s.timestamp, static_cast<uint32_t>(timestamp));
    write_text(s.server_bps_in, 32, "s-in");
    write_text(s.server_bps_out, 32, "s-out");
    write_text(s.direct_bps_in, 32, "d-in");
    write_text(s.direct_bps_out, 32, "d-out");
    write_text(s.tap_bps_in, 32, "t-in");
    write_text(s.tap_bps_out, 32, "t-out");
    return s;
}

// Graphviz renders `text` with dot and circo, exit status 0 and not a word on standard error.
void expect_graphviz_renders(const std::string& text)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/qel-gv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string gv = std::string(dir) + "/net.gv";
    const std::string err = std::string(dir) + "/stderr";
    ASSERT_TRUE(write_file(gv, text));
    // The two layouts draw the same text by different methods and in different output formats, so
    // both have to accept it.
    for (const char* layout : {"dot -Tsvg", "circo -Tpng"}) {
        SCOPED_TRACE(layout);
        // The picture is thrown away, while standard error is kept in a file: a warning leaves the
        // exit status at 0 and would otherwise go unnoticed.
        const std::string command = std::string(layout) + " " + gv + " >/dev/null 2>" + err;
        EXPECT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(read_file(err), "");
    }
    std::filesystem::remove_all(dir);
}

TEST(GvNames, UuidAndColour)
{
    struct Case {
        const char* uuid;
        const char* node;
        const char* colour;
    };
    // The prefix and the underscores make the uuid a name that DOT accepts without quotes, as such
    // a name may not start with a digit or contain a hyphen. The colour comes from the last six
    // bytes, added in pairs modulo 256 with the top bit then set: 45+67 gives ac, 89+ab gives 34
    // and then b4, cd+ef gives bc.
    const Case cases[] = {
        {"01234567-89ab-cdef-0123-456789abcdef", "uuid_01234567_89ab_cdef_0123_456789abcdef", "#acb4bc"},
        {"ffffffff-ffff-ffff-ffff-000000000000", "uuid_ffffffff_ffff_ffff_ffff_000000000000", "#808080"},
        // 0xff + 0xff wraps to 0xfe; 0x80 stays as it is; 0x7f is lifted to 0xff.
        {"00000000-0000-0000-0000-ffff80007f00", "uuid_00000000_0000_0000_0000_ffff80007f00", "#fe80ff"},
        {"00000000-0000-0000-0000-000100400001", "uuid_00000000_0000_0000_0000_000100400001", "#81c081"},
    };
    for (const Case& c : cases) {
        const UUID u = parse_uuid(c.uuid);
        EXPECT_EQ(gv_uuid(u), c.node) << c.uuid;
        EXPECT_EQ(gv_colour(u), c.colour) << c.uuid;
    }
}

TEST(GvNames, EscapeKeepsQuotesAndBackslashesInsideTheLabel)
{
    EXPECT_EQ(gv_escape("plain host-1"), "plain host-1");
    EXPECT_EQ(gv_escape("a\"b\\c"), "a\\\"b\\\\c");
    // A line break received from outside becomes a question mark, so line breaks in a label come
    // only from the diagram code.
    EXPECT_EQ(gv_escape("new\nline"), "new?line");
    // The field syntax of record-shaped nodes.
    EXPECT_EQ(gv_escape("{a|b}<c>"), "\\{a\\|b\\}\\<c\\>");
}

class DiagramText : public ::testing::Test {
protected:
    // Describes a server without clients; each test adds or removes what it needs.
    DiagramText()
    {
        in.network_str = "192.168.43.0/24";
        in.gv_filename = "/tmp/qel.gv";
        in.own_uuid = parse_uuid("01234567-89ab-cdef-0123-456789abcdef");
        in.hostname = "hub";
        in.os_name = "Debian GNU/Linux 12 (bookworm)";
        // These two give "60 seconds" and "2.0 hours" in the uptime field: the first counts from
        // the start of the server, the second from the boot of the machine.
        in.start_time = NOW - 60;
        in.boot_time = NOW - 7201;
        // Sizes use steps of 1000, and KBytes begin just above 500: 1500 prints as 1.50 KBytes and
        // 501 as 0.50 KBytes, while 500 in a later test stays 500.00 Bytes.
        in.total.server_bytes_received = 1500;
        in.total.server_bytes_sent = 1;
        in.total.bytes_dropped = 501;
        set_rate_text(in.total.server_bps_in, "1.00 Bps [8.00 bps]");
        set_rate_text(in.total.server_bps_out, "0.00 Bps");
        set_rate_text(in.total.server_bps_fwd, "0.00 Bps");
        in.now = NOW;
    }

    // Returns the stored entry so that a test can fill in more. The version equals the server's,
    // because a different one would add the [!] mark to the label.
    DiagramClient& add_client(const UUID& u, const std::string& hostname, bool fully_active)
    {
        DiagramClient& p = in.clients[u];
        p.hostname = hostname;
        p.fully_active = fully_active;
        p.version = QEL_VERSION;
        return p;
    }

    // Node names are spelled out and not taken from gv_uuid, so that a mistake there cannot cancel
    // itself out. The uuids a, b and c are in ascending order, which is the order of the clients
    // in the text.
    const std::string root = "uuid_01234567_89ab_cdef_0123_456789abcdef";
    const UUID a = parse_uuid("11111111-2222-3333-4444-555555555555");
    const UUID b = parse_uuid("22222222-3333-4444-5555-666666666666");
    const UUID c = parse_uuid("33333333-4444-5555-6666-777777777777");
    const std::string node_a = "uuid_11111111_2222_3333_4444_555555555555";
    const std::string node_b = "uuid_22222222_3333_4444_5555_666666666666";
    const std::string node_c = "uuid_33333333_4444_5555_6666_777777777777";
    DiagramInput in;
};

TEST_F(DiagramText, ServerWithoutClientsIsTheWholeFrame)
{
    // The whole text is compared, so tabs, empty lines and the attributes behind '#' all count.
    // Within a label, \\n in this source is the two-character line break of DOT, and | separates
    // the fields of the record.
    const std::string expected =
        "# QEL network diagram for 192.168.43.0/24\n"
        "# Generated by Linux QEL server v0.0.2-2198\n"
        "# 2023-11-14 22:13:20 UTC\n"
        "#\n"
        "# PNG output:  circo -Tpng /tmp/qel.gv > output.png\n"
        "#\n"
        "\n"
        "digraph qel_network\n"
        "{\n"
        "#\tbgcolor=\"transparent\";\n"
        "\tbgcolor=\"white\";\n"
        "#\tcenter=\"true\";\n"
        "\tconcentrate=\"true\";\n"
        "\tlabel=\"QEL network diagram for 192.168.43.0/24\\nGenerated by Linux QEL server "
        "v0.0.2-2198\\n2023-11-14 22:13:20 UTC\";\n"
        "\tlabelloc=\"b\";\n"
        "\toutputorder=\"edgesfirst\";\n"
        "\toverlap=\"false\";\n"
        "\toverlap_shrink=\"true\";\n"
        "\tpack=\"true\";\n"
        "\troot=\"uuid_01234567_89ab_cdef_0123_456789abcdef\";\n"
        "\tsplines=\"curved\";\n"
        "\n"
        "\t# try changing the \"dpi\" as a simple way to generate a larger or smaller image\n"
        "\tdpi=\"72\";\n"
        "\n"
        "\tnode [shape=\"Mrecord\" style=\"filled\" fillcolor=\"#d0ffd0\" penwidth=\"2.0\"];\n"
        "\tedge [dir=\"both\" color=\"#802020\" penwidth=\"2.0\" weight=\"5.0\"];\n"
        "\n"
        "\t# QEL server:\n"
        "\n"
        "\tuuid_01234567_89ab_cdef_0123_456789abcdef [label=\"{QEL SERVER|hub\\nDebian GNU/Linux 12 "
        "(bookworm)\\nQEL v0.0.2-2198\\nuptime: 60 seconds / 2.0 hours|rx: 1.50 KBytes: 1.00 Bps [8.00 "
        "bps]\\ntx: 1.00 Byte: 0.00 Bps\\nfwd: 0.00 Bytes: 0.00 Bps\\ndropped: 0.50 KBytes|client "
        "connections: 0}\" fillcolor=\"#ffd0d0\" root=\"true\"];\n"
        "\n"
        "\tedge [color=\"#000000\" penwidth=\"1.0\" weight=\"1.0\"];\n"
        "\n"
        "\t# QEL clients:\n"
        "}\n"
        "\n";
    EXPECT_EQ(network_diagram_text(in), expected);
}

TEST_F(DiagramText, ServerWithoutHostNameLeavesTheHostFactsOut)
{
    in.hostname.clear();
    const std::string text = network_diagram_text(in);
    // Without a host name the system and version lines go too, and the uptime moves up into the
    // first field, after \n and not after |.
    EXPECT_NE(text.find("[label=\"{QEL SERVER\\nuptime: 60 seconds / 2.0 hours|rx: "), std::string::npos) << text;
}

TEST_F(DiagramText, ActiveAndDisconnectedClients)
{
    DiagramClient& pa = add_client(a, "alpha", true);
    pa.os_name = "Debian 12";
    pa.start_time = NOW - 30;
    pa.boot_time = NOW - 121;
    pa.other_addresses = {ip("192.168.1.5"), ip("10.0.0.5")};
    pa.qel_address = ip("192.168.43.2");
    CommStats1 s = stats_record(NOW - 60);
    put_le64(s.server_bytes_received, 1500);
    put_le64(s.server_bytes_sent, 500);
    put_le64(s.direct_bytes_received, 1);
    put_le64(s.tap_bytes_received, 1234567);
    // The label's number of mesh connections comes from this record, whereas the edges come from
    // in.mesh_peers.
    put_be32(s.number_of_peers, 1);
    in.client_stats[a] = s;
    in.mesh_peers[a] = {b};

    DiagramClient& pb = add_client(b, "beta", false);
    // Differs from the server's version, hence the [!] in the label.
    pb.version = "0.0.1-1";
    pb.qel_address = ip("192.168.43.3");
    pb.disconnected_at = NOW - 600;
    // c has no entry in in.clients, and the edge to it is still expected. Edges are dropped for
    // clients that are listed but left out of the drawing.
    in.mesh_peers[b] = {a, c};

    const std::string text = network_diagram_text(in);

    EXPECT_EQ(line_starting_with(text, "\t" + root + " -> "), "\t" + root + " -> " + node_a + ";");
    // Only alpha counts as a connection, as beta is not fully active. For the same reason the
    // server has no edge to beta.
    EXPECT_NE(text.find("|client connections: 1}"), std::string::npos);

    EXPECT_EQ(line_starting_with(text, "\t" + node_a + " ["),
              "\t" + node_a +
                  " [label=\"{alpha\\nDebian 12\\nQEL v0.0.2-2198\\nuptime: 30 seconds / 2 minutes|addr: 10.0.0.5, "
                  "192.168.1.5\\nqel: 192.168.43.2|server rx: 1.50 KBytes: s-in\\nserver tx: 500.00 Bytes: "
                  "s-out|mesh rx: 1.00 Byte: d-in\\nmesh tx: 0.00 Bytes: d-out|tap rx: 1.23 MBytes: t-in\\ntap tx: "
                  "0.00 Bytes: t-out|mesh connections: 1|updated 2023-11-14 22:12:20 UTC}\" fillcolor=\"#aaaaaa\"];");
    EXPECT_EQ(line_starting_with(text, "\t" + node_a + " -> "), "\t" + node_a + " -> " + node_b + ";");

    EXPECT_EQ(line_starting_with(text, "\t" + node_b + " ["),
              "\t" + node_b +
                  " [label=\"{DISCONNECTED: beta\\nQEL v0.0.1-1 [!]\\ndisconnected: 10 minutes ago|qel: "
                  "192.168.43.3}\" fillcolor=\"#cccccc\"];");
    // Links of a disconnected client are dotted and have no weight, so they do not pull on the
    // layout; those of an active client are plain edges.
    const std::string dotted = " [style=\"dotted\" dir=\"none\" weight=\"0.0\"];\n";
    EXPECT_NE(text.find("\t" + node_b + " -> " + node_a + dotted + "\t" + node_b + " -> " + node_c + dotted),
              std::string::npos)
        << text;

    // Each client section is preceded by an empty line, and the clients come in uuid order.
    const size_t at_a = text.find("\n\n\t" + node_a + " [");
    const size_t at_b = text.find("\n\n\t" + node_b + " [");
    // find returns npos, the largest value, when nothing matches, and at_a < at_b would then hold
    // by accident if beta were missing.
    ASSERT_NE(at_a, std::string::npos);
    ASSERT_NE(at_b, std::string::npos);
    EXPECT_LT(at_a, at_b);
    EXPECT_LT(text.find("\t# QEL clients:\n"), at_a);
}

TEST_F(DiagramText, ClientsWithoutNameOrAddressesAreLeftOut)
{
    // This client has neither a name nor an address. The next one lacks a name too, but its one
    // real address is enough for it to be drawn.
    add_client(a, "", false);
    DiagramClient& pb = add_client(b, "", false);
    pb.other_addresses = {ip("10.0.0.9")};
    in.mesh_peers[a] = {b};

    const std::string text = network_diagram_text(in);
    // The name must be absent everywhere, so the edge from a to b has to disappear together with
    // the node.
    EXPECT_EQ(text.find(node_a), std::string::npos) << text;
    EXPECT_EQ(line_starting_with(text, "\t" + node_b + " ["),
              "\t" + node_b + " [label=\"{DISCONNECTED: \\nQEL v0.0.2-2198|addr: 10.0.0.9\\nqel: 0.0.0.0}\" "
                              "fillcolor=\"#cccccc\"];");
}

// Only the clients seen within the last hour are drawn, and no edge leads to one left out.
TEST_F(DiagramText, ClientsGoneForMoreThanAnHourAreLeftOut)
{
    add_client(a, "alpha", true);
    // One second past the hour, so b is left out; c at 3000 seconds is still drawn.
    add_client(b, "beta", false).disconnected_at = NOW - 3601;
    add_client(c, "gamma", false).disconnected_at = NOW - 3000;
    in.mesh_peers[a] = {b, c};
    in.mesh_peers[b] = {a};

    const std::string text = network_diagram_text(in);
    // Covers three places at once: the node itself, the edge from a to b and the edge from b to a.
    EXPECT_EQ(text.find(node_b), std::string::npos) << text;
    EXPECT_NE(text.find("{DISCONNECTED: gamma"), std::string::npos) << text;
    EXPECT_NE(text.find("\t" + node_a + " -> " + node_c + ";"), std::string::npos) << text;
}

TEST_F(DiagramText, UnknownDisconnectTimeIsNotShown)
{
    // The disconnect time stays unset. It must count as unknown and not as a date long ago, or the
    // one-hour rule would remove the client from the diagram.
    add_client(a, "alpha", false);
    const std::string text = network_diagram_text(in);
    EXPECT_NE(text.find("{DISCONNECTED: alpha\\nQEL v0.0.2-2198|qel: 0.0.0.0}"), std::string::npos) << text;
}

TEST_F(DiagramText, StatisticsFieldsDependOnAgeAndTraffic)
{
    // The last three fields say which parts of the label are expected for the given record.
    struct Case {
        time_t age;
        uint64_t direct_in;
        uint64_t direct_out;
        uint32_t peers;
        bool traffic_shown;
        bool mesh_shown;
        bool peers_shown;
    };
    // A record of 3600 seconds still counts and one of 3601 does not. Traffic in one direction is
    // enough to show the mesh field, and the number of peers appears only when it is not zero.
    const Case cases[] = {
        {60, 0, 0, 0, true, false, false},
        {60, 0, 7, 0, true, true, false},
        {60, 7, 0, 3, true, true, true},
        {3600, 7, 7, 3, true, true, true},
        {3601, 7, 7, 3, false, false, false},
        {7200, 7, 7, 3, false, false, false},
    };
    add_client(a, "alpha", true);
    for (const Case& k : cases) {
        CommStats1 s = stats_record(NOW - k.age);
        put_le64(s.direct_bytes_received, k.direct_in);
        put_le64(s.direct_bytes_sent, k.direct_out);
        put_be32(s.number_of_peers, k.peers);
        // Replaces the record of the previous round, so the cases do not add up.
        in.client_stats[a] = s;

        const std::string line = line_starting_with(network_diagram_text(in), "\t" + node_a + " [");
        SCOPED_TRACE("age " + std::to_string(k.age));
        // Comparing the result of the search with the flag checks both ways: the field is there
        // when expected and absent when not.
        EXPECT_EQ(line.find("|server rx: 0.00 Bytes: s-in\\nserver tx: 0.00 Bytes: s-out") != std::string::npos,
                  k.traffic_shown)
            << line;
        EXPECT_EQ(line.find("|tap rx: 0.00 Bytes: t-in\\ntap tx: 0.00 Bytes: t-out") != std::string::npos,
                  k.traffic_shown);
        EXPECT_EQ(line.find("|mesh rx: ") != std::string::npos, k.mesh_shown);
        EXPECT_EQ(line.find("|mesh connections: 3") != std::string::npos, k.peers_shown);
        // The date of the record is printed for every age, so a label without traffic still tells
        // how old the figures are.
        EXPECT_NE(line.find("|updated " + get_utc_timestamp(NOW - k.age) + "}\""), std::string::npos) << line;
    }
}

TEST_F(DiagramText, HostileReceivedTextsCannotLeaveTheLabel)
{
    // This name tries to close the label and the node and to begin an edge of its own. Its final
    // backslash would also swallow the separator that follows.
    DiagramClient& p = add_client(a, "x\"];evil -> pwn [label=\"\\", true);
    p.os_name = "os\\\"";
    p.version = "1\"";
    CommStats1 s = stats_record(NOW);
    write_text(s.tap_bps_in, 32, "\"] x [");
    in.client_stats[a] = s;

    const std::string text = network_diagram_text(in);
    const std::string line = line_starting_with(text, "\t" + node_a + " [");
    // Two quotes enclose the label and two the fill colour. Any further one would mean that a
    // received text had ended its string.
    EXPECT_EQ(unescaped_quotes(line), 4) << line;
    // The name's last backslash is doubled, so the \n after it still separates the name from the
    // system line.
    EXPECT_NE(line.find("{x\\\"];evil -\\> pwn [label=\\\"\\\\\\nos\\\\\\\"\\nQEL v1\\\" [!]"), std::string::npos)
        << line;
    // Square brackets pass unchanged, since they have no meaning inside a quoted string; only the
    // quote needs its backslash.
    EXPECT_NE(line.find("tap rx: 0.00 Bytes: \\\"] x ["), std::string::npos) << line;
}

// Graphviz itself is the judge of the DOT text: every field that a client sends, filled with
// what breaks strings and record labels, must still render without a word on standard error.
TEST_F(DiagramText, GraphvizRendersHostileReceivedTexts)
{
    // Holds a quote, a backslash, braces, a bar, angle brackets and a real line break, so each
    // kind of escape takes part.
    DiagramClient& p = add_client(a, "h\"o\\s{t|n}a<m>e\nx", true);
    p.os_name = "Debian \"12\" {bookworm} | <x> \\";
    p.version = "0.0.2\\\"}|{";
    CommStats1 s = stats_record(NOW);
    write_text(s.tap_bps_in, 32, "1 {Bps} | <in> \\\"");
    put_be32(s.number_of_peers, 1);
    in.client_stats[a] = s;
    // The peer is the server itself, so this edge ends at the root node.
    in.mesh_peers[a] = {in.own_uuid};

    expect_graphviz_renders(network_diagram_text(in));
}

// A large overlay: 110 clients, each with statistics and direct links to its two neighbours, draws
// one edge from the server to each and still renders in both layouts.
TEST_F(DiagramText, GraphvizRendersALargeOverlay)
{
    std::vector<UUID> uuids;
    for (unsigned i = 1; i <= 110; ++i) {
        char text[40];
        // The text takes 36 characters and the closing zero, which fits into 40. Multiplying by
        // 7919 varies the last bytes, from which the colour is made: i = 1 ends in 1eef, and 1e+ef
        // gives 0d and then 8d, so the node is #80808d.
        std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", i, i * 7919);
        uuids.push_back(parse_uuid(text));
    }
    for (size_t i = 0; i < uuids.size(); ++i) {
        DiagramClient& p = add_client(uuids[i], "host-" + std::to_string(i + 1), true);
        // With 110 clients the last number stays within one byte.
        p.qel_address = ip("192.168.43." + std::to_string(i + 1));
        p.other_addresses = {ip("10.0.0." + std::to_string(i + 1))};
        CommStats1 s = stats_record(NOW);
        put_be32(s.number_of_peers, 2);
        in.client_stats[uuids[i]] = s;
        // The clients form a ring. Adding the size before subtracting 1 keeps the unsigned index
        // from wrapping below zero: client 0 is linked to 1 and 109, client 109 to 0 and 108.
        in.mesh_peers[uuids[i]] = {uuids[(i + 1) % uuids.size()], uuids[(i + uuids.size() - 1) % uuids.size()]};
    }
    const std::string text = network_diagram_text(in);
    size_t from_server = 0;
    // Counts the edges that start at the server by searching on from just behind each match.
    for (size_t pos = text.find("\t" + root + " -> "); pos != std::string::npos;
         pos = text.find("\t" + root + " -> ", pos + 1))
        ++from_server;
    EXPECT_EQ(from_server, 110u);
    EXPECT_NE(text.find("|client connections: 110"), std::string::npos);
    expect_graphviz_renders(text);
}

// The hull side: timer arming and the file written through write_file.
class DiagramHull : public ::testing::Test {
protected:
    // arg0 and argv are declared ahead of hull, because members are initialised in the order of
    // declaration and the hull is handed argv.
    DiagramHull() : hull(1, argv)
    {
        // Both settings are static members of Hull and outlast the fixture, so they are saved here
        // and put back in the destructor.
        saved_filename = Hull::gv_filename;
        saved_network = Hull::network_str;
        Hull::network_str = "192.168.43.0/24";
        char pattern[] = "/tmp/qel_gv_test_XXXXXX";
        dir = mkdtemp(pattern);
    }
    // This body runs before the members are destroyed, so the hull's own destructor already finds
    // an empty tracker.
    ~DiagramHull() override
    {
        Hull::gv_filename = saved_filename;
        Hull::network_str = saved_network;
        // Otherwise the hull would export its tracker into the real cache directory.
        hull.tracker.trk_map.clear();
        hull.tracker.qel_map.clear();
        // With an error code remove_all reports a failure there and not by a filesystem exception,
        // which must not leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    char arg0[16] = "qel_server";
    char* argv[2] = {arg0, nullptr};
    test::LogCapture log;
    ServerHull hull;
    std::string saved_filename;
    std::string saved_network;
    std::string dir;
};

TEST_F(DiagramHull, NoTimerWithoutFileName)
{
    Hull::gv_filename.clear();
    hull.start_graphviz_network_diagram_timer();
    // The expiry is still the default time point, which shows that the timer was not set.
    EXPECT_EQ(hull.graphviz_timer.expiry(), std::chrono::system_clock::time_point{});
}

TEST_F(DiagramHull, TimerIsArmedForFiveMinutesAndACancelledWaitWritesNothing)
{
    Hull::gv_filename = dir + "/net.gv";
    // Taken before the timer is armed, while the upper limit below is taken afterwards, so the
    // moment of arming lies between the two however slow the machine is.
    const auto before = std::chrono::system_clock::now();
    hull.start_graphviz_network_diagram_timer();
    const auto expiry = hull.graphviz_timer.expiry();
    EXPECT_GE(expiry, before + std::chrono::seconds(300));
    EXPECT_LE(expiry, std::chrono::system_clock::now() + std::chrono::seconds(300));

    hull.graphviz_timer.cancel();
    // Cancelling does not drop the handler; it is queued with an error and runs when polled. The
    // loop lets it run, and ends when nothing is ready or after ten rounds.
    for (int i = 0; i < 10 && hull.io.poll_one() > 0; ++i) {
    }
    EXPECT_FALSE(log.contains("generating a new graphviz network diagram"));
    // read_file gives an empty string here because the file was not created.
    EXPECT_EQ(read_file(Hull::gv_filename), "");
}

TEST_F(DiagramHull, GenerateWritesTheWholeDiagramFromTheTracker)
{
    Hull::gv_filename = dir + "/net.gv";
    const UUID u = parse_uuid("11111111-2222-3333-4444-555555555555");
    TrackerData& d = hull.tracker.add_inactive_entry(u, ip("192.168.43.7"));
    d.hostname = "alpha";
    hull.mesh_peers[u] = {hull.own_uuid};

    hull.generate_network_diagram();

    EXPECT_EQ(log.count("info", "generating a new graphviz network diagram"), 1);
    const std::string text = read_file(Hull::gv_filename);
    // 43 is the full length of the expected start: 41 characters of text, the newline and the '#'
    // of the next line.
    EXPECT_EQ(text.compare(0, 43, "# QEL network diagram for 192.168.43.0/24\n#"), 0) << text;
    EXPECT_NE(text.find("# PNG output:  circo -Tpng " + Hull::gv_filename + " > output.png\n"), std::string::npos);
    // The tracker entry has no version and no disconnect time, so both lines are missing and the
    // address field follows the name directly.
    EXPECT_NE(text.find("[label=\"{DISCONNECTED: alpha|qel: 192.168.43.7}\""), std::string::npos) << text;
    EXPECT_NE(text.find("\tuuid_11111111_2222_3333_4444_555555555555 -> " + gv_uuid(hull.own_uuid) + " [style="),
              std::string::npos);
    // The closing brace and the empty line after it show that the file was written to its end.
    EXPECT_EQ(text.substr(text.size() - 3), "}\n\n");
}

}  // namespace
}  // namespace QEL
