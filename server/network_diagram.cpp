/*
 * Draws the overlay as Graphviz DOT text and writes it to a file at a fixed interval. The timer
 * calls generate_network_diagram, which copies the hull's tracker, statistics and mesh peers into
 * a DiagramInput; network_diagram_text then works from that copy, and the helpers above it build
 * the labels and edges. Nodes and edges find each other through the names gv_uuid makes, so both
 * must use it. Text from outside has to pass gv_escape before it is joined to a label, because
 * nothing later escapes it.
 */
#include "network_diagram.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "files.hpp"
#include "host_facts.hpp"
#include "logging.hpp"
#include "repeating_timer.hpp"
#include "server_hull.hpp"
#include "text.hpp"

namespace QEL {

namespace {

constexpr std::chrono::seconds DIAGRAM_INTERVAL(300);
// Used twice: older statistics are not shown, and a client disconnected for longer is not drawn.
constexpr time_t STATS_MAX_AGE_SECONDS = 3600;

// The value goes between the quotes as it is. Escaping here would spoil the line breaks and field
// bars that the label functions write on purpose.
std::string attribute(const std::string& name, const std::string& value)
{
    return name + "=\"" + value + "\"";
}

// Starts with a space so that it can follow a node name or an edge directly, as in: a -> b
// [dir="none" weight="0.0"];
std::string attribute_list(const std::vector<std::string>& attributes)
{
    std::string out = " [";
    for (size_t i = 0; i < attributes.size(); ++i) {
        if (i > 0)
            out += " ";
        out += attributes[i];
    }
    return out + "]";
}

std::string graph_attribute(const std::string& name, const std::string& value)
{
    return "\t" + attribute(name, value) + ";\n";
}

// Taking the array by reference keeps its length in the type, so sizeof gives 32 and not the size
// of a pointer.
std::string rate(const char (&field)[32]) { return gv_escape(read_text(field, sizeof(field))); }

std::string server_label(const DiagramInput& in, size_t connections)
{
    const Statistics& t = in.total;
    std::string label = "QEL SERVER";
    // An empty host name also leaves out the system name and the version, which share its field.
    if (!in.hostname.empty())
        label += "|" + gv_escape(in.hostname) + "\\n" + gv_escape(in.os_name) + "\\nQEL v" + QEL_VERSION;
    // A doubled backslash puts the two characters \n into the file, and Graphviz makes the line
    // break from them; a real newline is not wanted inside the label.
    label += "\\nuptime: " + get_approximate_time(in.start_time, in.now) + " / " +
             get_approximate_time(in.boot_time, in.now);
    label += "|rx: " + format_bytes(t.server_bytes_received) + ": " + gv_escape(t.server_bps_in);
    label += "\\ntx: " + format_bytes(t.server_bytes_sent) + ": " + gv_escape(t.server_bps_out);
    label += "\\nfwd: " + format_bytes(t.server_bytes_forwarded) + ": " + gv_escape(t.server_bps_fwd);
    label += "\\ndropped: " + format_bytes(t.bytes_dropped);
    label += "|client connections: " + std::to_string(connections);
    return label;
}

std::string stats_label(const CommStats1& s, time_t now)
{
    std::string label;
    // The report mixes byte orders: the timestamp and the peer count are big-endian 32-bit values,
    // the byte counters little-endian 64-bit ones.
    const time_t timestamp = get_be32(s.timestamp);
    // Old rates would pass for current ones, so past the limit only the "updated" field remains.
    // With now at 10000, a report stamped 6400 is still shown in full and one stamped 6399 is not.
    if (timestamp >= now - STATS_MAX_AGE_SECONDS) {
        label += "|server rx: " + format_bytes(get_le64(s.server_bytes_received)) + ": " + rate(s.server_bps_in);
        label += "\\nserver tx: " + format_bytes(get_le64(s.server_bytes_sent)) + ": " + rate(s.server_bps_out);
        const uint64_t direct_in = get_le64(s.direct_bytes_received);
        const uint64_t direct_out = get_le64(s.direct_bytes_sent);
        // A client without any direct traffic gets no mesh field, instead of a row of zeros.
        if (direct_in != 0 || direct_out != 0) {
            label += "|mesh rx: " + format_bytes(direct_in) + ": " + rate(s.direct_bps_in);
            label += "\\nmesh tx: " + format_bytes(direct_out) + ": " + rate(s.direct_bps_out);
        }
        label += "|tap rx: " + format_bytes(get_le64(s.tap_bytes_received)) + ": " + rate(s.tap_bps_in);
        label += "\\ntap tx: " + format_bytes(get_le64(s.tap_bytes_sent)) + ": " + rate(s.tap_bps_out);
        const uint32_t peers = get_be32(s.number_of_peers);
        if (peers != 0)
            label += "|mesh connections: " + std::to_string(peers);
    }
    label += "|updated " + get_utc_timestamp(timestamp);
    return label;
}

std::string client_label(const UUID& uuid, const DiagramClient& p, const DiagramInput& in)
{
    std::string label;
    if (!p.fully_active)
        label += "DISCONNECTED: ";
    label += gv_escape(p.hostname);
    if (!p.os_name.empty())
        label += "\\n" + gv_escape(p.os_name);
    if (!p.version.empty()) {
        label += "\\nQEL v" + gv_escape(p.version);
        // Marks a client whose version differs from the server's, whether older or newer.
        if (p.version != QEL_VERSION)
            label += " [!]";
    }
    if (!p.fully_active) {
        // A time of 0 means the moment is not known; an age counted from the epoch would be
        // nonsense, so the line is left out.
        if (p.disconnected_at > 0)
            label += "\\ndisconnected: " + get_approximate_time(static_cast<time_t>(p.disconnected_at), in.now) +
                     " ago";
    } else {
        label += "\\nuptime: " + get_approximate_time(static_cast<time_t>(p.start_time), in.now) + " / " +
                 get_approximate_time(static_cast<time_t>(p.boot_time), in.now);
    }
    label += "|";
    if (!p.other_addresses.empty())
        label += "addr: " + ipset_to_string(p.other_addresses) + "\\n";
    label += "qel: " + p.qel_address.to_string();
    const auto s = in.client_stats.find(uuid);
    if (s != in.client_stats.end())
        label += stats_label(s->second, in.now);
    return label;
}

std::string client_section(const UUID& uuid, const DiagramClient& p, const DiagramInput& in,
                           const std::set<UUID>& left_out)
{
    const std::string node = gv_uuid(uuid);
    // The outer braces turn the record's layout, so that the fields stack from top to bottom
    // instead of standing side by side.
    std::string out = "\n\t" + node +
                      attribute_list({attribute("label", "{" + client_label(uuid, p, in) + "}"),
                                      attribute("fillcolor", gv_colour(uuid))}) +
                      ";\n";
    const auto peers = in.mesh_peers.find(uuid);
    if (peers == in.mesh_peers.end())
        return out;
    // Each client writes the edges it reported itself, so two clients that list each other produce
    // two edge statements.
    for (const UUID& peer : peers->second) {
        // An edge to a client left out would bring it back as a bare node.
        if (left_out.count(peer))
            continue;
        out += "\t" + node + " -> " + gv_uuid(peer);
        // The remembered peers of a client that is not fully active stay visible but faint; the
        // zero weight keeps such edges from pulling on the layout.
        if (!p.fully_active)
            out += attribute_list({attribute("style", "dotted"), attribute("dir", "none"), attribute("weight", "0.0")});
        out += ";\n";
    }
    return out;
}

}  // namespace

std::string gv_uuid(const UUID& uuid)
{
    std::string out = "uuid_" + uuid_to_string(uuid);
    // Starts after the "uuid_" prefix, which gives the name a leading letter: an unquoted DOT name
    // cannot begin with a digit and then hold letters. Dashes become underscores, so 1a2b-3c would
    // give uuid_1a2b_3c.
    for (size_t i = 5; i < out.size(); ++i) {
        const char ch = out[i];
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
        if (!keep)
            out[i] = '_';
    }
    return out;
}

std::string gv_colour(const UUID& uuid)
{
    // Bytes 10 to 15 feed the colour, two for each channel, so a client has the same colour in
    // every diagram.
    const uint8_t* b = uuid.data + 10;
    unsigned channels[3] = {
        static_cast<unsigned>((b[0] + b[1]) % 256),
        static_cast<unsigned>((b[2] + b[3]) % 256),
        static_cast<unsigned>((b[4] + b[5]) % 256),
    };
    char text[8];
    for (unsigned& c : channels)
        if (c <= 127)
            c += 128;
    std::snprintf(text, sizeof(text), "#%02x%02x%02x", channels[0], channels[1], channels[2]);
    return text;
}

// Host names, OS names, versions and rate texts arrive from clients. Replacing their control
// characters is not enough here: a double quote would end the DOT label early, a backslash
// would start an escape of Graphviz's own, and braces, bars and angle brackets are the field
// syntax of record-shaped nodes (Graphviz rejects the label), so all of them are escaped. The
// "\n" line breaks and "|" fields that the diagram writes itself are added after this and stay
// as they are. The server's own names take the same path: they would break the file just as well.
std::string gv_escape(const std::string& text)
{
    std::string out;
    for (char ch : printable(text)) {
        // strchr also finds the terminating zero of its string, so without the first test a zero
        // character would be taken for a special one. The text a"b|c comes out as a\"b\|c.
        if (ch != '\0' && std::strchr("\"\\{}|<>", ch))
            out += '\\';
        out += ch;
    }
    return out;
}

std::string network_diagram_text(const DiagramInput& in)
{
    const std::string title = "QEL network diagram for " + in.network_str;
    const std::string generator = std::string("Generated by Linux QEL server v") + QEL_VERSION;
    const std::string stamp = get_utc_timestamp(in.now);
    const std::string root = gv_uuid(in.own_uuid);

    // Gathered first because the server's label needs the count before the edges to these clients
    // are written.
    std::set<UUID> active;
    for (const auto& entry : in.clients)
        if (entry.second.fully_active)
            active.insert(entry.first);

    std::string out;
    out += "# " + title + "\n";
    out += "# " + generator + "\n";
    out += "# " + stamp + "\n";
    out += "#\n";
    out += "# PNG output:  circo -Tpng " + in.gv_filename + " > output.png\n";
    out += "#\n";
    out += "\n";
    out += "digraph qel_network\n";
    out += "{\n";
    // The leading # makes DOT skip the line; it stays in the file as a setting to try by hand.
    out += "#" + graph_attribute("bgcolor", "transparent");
    out += graph_attribute("bgcolor", "white");
    out += "#" + graph_attribute("center", "true");
    out += graph_attribute("concentrate", "true");
    out += graph_attribute("label", title + "\\n" + generator + "\\n" + stamp);
    out += graph_attribute("labelloc", "b");
    out += graph_attribute("outputorder", "edgesfirst");
    out += graph_attribute("overlap", "false");
    out += graph_attribute("overlap_shrink", "true");
    out += graph_attribute("pack", "true");
    out += graph_attribute("root", root);
    out += graph_attribute("splines", "curved");
    out += "\n";
    out += "\t# try changing the \"dpi\" as a simple way to generate a larger or smaller image\n";
    out += graph_attribute("dpi", "72");
    out += "\n";
    out += "\tnode" +
           attribute_list({attribute("shape", "Mrecord"), attribute("style", "filled"),
                           attribute("fillcolor", "#d0ffd0"), attribute("penwidth", "2.0")}) +
           ";\n";
    // DOT defaults apply to the edges that follow them, so this thick style must come before the
    // server's edges and the thin one below after them.
    out += "\tedge" +
           attribute_list({attribute("dir", "both"), attribute("color", "#802020"), attribute("penwidth", "2.0"),
                           attribute("weight", "5.0")}) +
           ";\n";
    out += "\n";
    out += "\t# QEL server:\n";
    out += "\n";
    out += "\t" + root +
           attribute_list({attribute("label", "{" + server_label(in, active.size()) + "}"),
                           attribute("fillcolor", "#ffd0d0"), attribute("root", "true")}) +
           ";\n";
    for (const UUID& uuid : active)
        out += "\t" + root + " -> " + gv_uuid(uuid) + ";\n";
    out += "\n";
    // Replaces colour, width and weight for the mesh edges; the "both" direction set earlier stays
    // in force.
    out += "\tedge" +
           attribute_list({attribute("color", "#000000"), attribute("penwidth", "1.0"), attribute("weight", "1.0")}) +
           ";\n";
    out += "\n";
    out += "\t# QEL clients:\n";
    // Only the clients seen within the window of the statistics: a server that runs for years
    // must not draw every device it ever met.
    std::set<UUID> left_out;
    // The set must be complete before the first section is written, since client_section drops
    // edges to its members. Records without host name and addresses, such as those prune_long_gone
    // has emptied, are left out too, while a disconnected client whose time is unknown is not left
    // out on grounds of age.
    for (const auto& entry : in.clients) {
        const DiagramClient& p = entry.second;
        if ((p.hostname.empty() && p.other_addresses.empty()) ||
            (!p.fully_active && p.disconnected_at > 0 && p.disconnected_at < in.now - STATS_MAX_AGE_SECONDS))
            left_out.insert(entry.first);
    }
    for (const auto& entry : in.clients)
        if (!left_out.count(entry.first))
            out += client_section(entry.first, entry.second, in, left_out);
    out += "}\n";
    out += "\n";
    return out;
}

void ServerHull::start_graphviz_network_diagram_timer()
{
    // Without a file name there is no diagram, and the timer is never started.
    if (gv_filename.empty())
        return;
    repeat_timer(graphviz_timer, done, DIAGRAM_INTERVAL, [this] {
        generate_network_diagram();
        return DIAGRAM_INTERVAL;
    });
}

void ServerHull::generate_network_diagram()
{
    QLOG(info) << "generating a new graphviz network diagram";

    DiagramInput in;
    in.network_str = network_str;
    in.gv_filename = gv_filename;
    in.own_uuid = own_uuid;
    // A name too long for the buffer comes back cut, which is all the label has room for.
    char name[50] = {};
    // The zeroed buffer and the length one short of it guarantee a terminator even when the name
    // is cut.
    gethostname(name, sizeof(name) - 1);
    in.hostname = name;
    in.os_name = get_os_name();
    in.start_time = start_time;
    in.boot_time = get_boot_timestamp();
    in.total = stats.total;
    // Copies the fields the drawing needs, so that the text can be built without the hull or its
    // tracker.
    for (const auto& entry : tracker.trk_map) {
        const TrackerData& d = entry.second;
        DiagramClient& p = in.clients[entry.first];
        p.fully_active = d.is_fully_active();
        p.hostname = d.hostname;
        p.os_name = d.os_name;
        p.version = d.version;
        p.qel_address = d.qel_address;
        p.other_addresses = d.other_addresses;
        p.start_time = d.start_time;
        p.boot_time = d.boot_time;
        p.disconnected_at = d.disconnected_at;
    }
    in.client_stats = client_stats;
    in.mesh_peers = mesh_peers;
    // Read once, so that all ages and the stamp in one diagram refer to the same moment.
    in.now = std::time(nullptr);

    write_file(gv_filename, network_diagram_text(in));
}

}  // namespace QEL
