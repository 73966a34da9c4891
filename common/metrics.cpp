// The metrics file, in the Prometheus text format (for node_exporter's textfile collector).
// Every family is written whole, with its HELP and TYPE lines, even when it has no samples
// yet: a dashboard then finds each name from the first write on.

#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "status_report.hpp"
#include "text.hpp"

namespace QEL {

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Label values come from other hosts' names: escaped as the format asks, and kept to ASCII so
// that a strict reader never meets invalid UTF-8.
std::string label_value(const std::string& text)
{
    std::string out;
    for (unsigned char ch : text) {
        if (ch == '\\')
            out += "\\\\";
        else if (ch == '"')
            out += "\\\"";
        else if (ch == '\n')
            out += "\\n";
        else if (ch < 0x20 || ch >= 0x7f)
            out += '?';
        else
            out += static_cast<char>(ch);
    }
    return out;
}

// One metric name with its type, help text and samples. Samples are gathered first and printed
// together by write(), so all the lines of a name stay in one block under a single header, as the
// text format requires.
class Family {
public:
    Family(std::string name, std::string type, std::string help)
        : name_(std::move(name)), type_(std::move(type)), help_(std::move(help))
    {
    }
    // Numbers are turned into decimal text here, so both overloads store the same kind of sample
    // and write() needs no knowledge of value types.
    void add(const Labels& labels, uint64_t value) { samples_.emplace_back(labels, std::to_string(value)); }
    void add(const Labels& labels, const std::string& value) { samples_.emplace_back(labels, value); }
    void write(std::ostream& os) const
    {
        // The header does not depend on samples_, so a family without samples still prints these
        // two lines.
        os << "# HELP " << name_ << " " << help_ << "\n# TYPE " << name_ << " " << type_ << "\n";
        for (const auto& s : samples_) {
            os << name_;
            // A sample without labels is printed without braces, as in "qel_dropped_bytes_total
            // 7"; one with labels looks like qel_links{kind="server"} 2.
            if (!s.first.empty()) {
                os << "{";
                // Label names go out unescaped because they are literals in this file. Values pass
                // through label_value(), since a raw quote or newline in one would break the line.
                for (size_t i = 0; i < s.first.size(); ++i)
                    os << (i ? "," : "") << s.first[i].first << "=\"" << label_value(s.first[i].second) << "\"";
                os << "}";
            }
            os << " " << s.second << "\n";
        }
    }

private:
    std::string name_, type_, help_;
    std::vector<std::pair<Labels, std::string>> samples_;
};

// The scorecard's counters under names of this format; the link label tells server links
// (a server's links to its clients included) from direct client-to-client links.
struct CounterMetric {
    // A pointer to member lets one loop read any counter of a Statistics object through
    // total.*m.member. A new counter of that type needs just a table row.
    uint64_t Statistics::*member;
    const char* name;
    const char* link;  // nullptr: no link label
    // Read from the first row of a name only. Later rows of the same name may hold nullptr, but
    // the first must hold text, because a std::string is built from it.
    const char* help;
};

// Row order decides the order of the output. Rows sharing a name become samples of one family and
// need different link values, or the same series would appear twice.
const CounterMetric COUNTER_METRICS[] = {
    {&Statistics::server_packets_forwarded, "qel_forwarded_messages_total", nullptr,
     "Messages the server relayed from one client to another."},
    {&Statistics::server_bytes_forwarded, "qel_forwarded_bytes_total", nullptr, "Bytes of the relayed messages."},
    {&Statistics::server_packets_received, "qel_received_messages_total", "server", "Messages read from links."},
    {&Statistics::direct_packets_received, "qel_received_messages_total", "direct", nullptr},
    {&Statistics::server_bytes_received, "qel_received_bytes_total", "server", "Bytes read from links (encrypted)."},
    {&Statistics::direct_bytes_received, "qel_received_bytes_total", "direct", nullptr},
    {&Statistics::server_packets_sent, "qel_sent_messages_total", "server", "Messages written to links."},
    {&Statistics::direct_packets_sent, "qel_sent_messages_total", "direct", nullptr},
    {&Statistics::server_bytes_sent, "qel_sent_bytes_total", "server", "Bytes written to links (encrypted)."},
    {&Statistics::direct_bytes_sent, "qel_sent_bytes_total", "direct", nullptr},
    {&Statistics::packets_dropped, "qel_dropped_messages_total", nullptr,
     "Messages dropped (no active destination, full send queue, failed write)."},
    {&Statistics::bytes_dropped, "qel_dropped_bytes_total", nullptr, "Bytes of the dropped messages."},
    {&Statistics::tap_packets_received, "qel_tap_read_frames_total", nullptr,
     "Ethernet frames read from the TAP interface."},
    {&Statistics::tap_bytes_received, "qel_tap_read_bytes_total", nullptr, "Bytes of the frames read."},
    {&Statistics::tap_packets_sent, "qel_tap_written_frames_total", nullptr,
     "Ethernet frames written into the TAP interface."},
    {&Statistics::tap_bytes_sent, "qel_tap_written_bytes_total", nullptr, "Bytes of the frames written."},
    {&Statistics::connections_established, "qel_links_established_total", nullptr,
     "Links that reached validation."},
    {&Statistics::connections_dropped, "qel_links_dropped_total", nullptr,
     "Links that failed or were refused."},
};

}  // namespace

// Builds the whole text afresh from its arguments and keeps nothing between calls. The counters of
// the report are printed as given, with no rates or differences worked out here.
std::string metrics_text(const StatusReport& r, const Statistics& total, const EventCounts& events)
{
    // push_back copies a named Family, so samples have to be added before that call; anything
    // added to the local object afterwards would be missing from the output.
    std::vector<Family> families;
    const std::string mode = mode_to_string(r.mode);

    Family info("qel_info", "gauge", "The running program: 1, with its mode, version and uuid as labels.");
    info.add({{"mode", mode}, {"version", QEL_VERSION}, {"uuid", r.uuid}}, 1);
    families.push_back(info);
    Family start("qel_start_time_seconds", "gauge", "When the program started, in seconds since the epoch.");
    start.add({}, static_cast<uint64_t>(r.start_time));
    families.push_back(start);

    // Families in the table's order, each name once, its samples together.
    std::map<std::string, size_t> index;
    // The map holds positions, not pointers, because families may reallocate as it grows. With two
    // families already present, the forwarded rows take positions 2 and 3 and the first
    // received-messages row takes 4. The "direct" row after it finds 4 and adds a second sample
    // there.
    for (const CounterMetric& m : COUNTER_METRICS) {
        auto found = index.find(m.name);
        if (found == index.end()) {
            // The size is taken before the new family is appended, so it equals the position that
            // family is about to get. Swapping the two statements would make every index one too
            // high.
            found = index.emplace(m.name, families.size()).first;
            families.emplace_back(m.name, "counter", m.help);
        }
        Labels labels;
        if (m.link)
            labels.emplace_back("link", m.link);
        families[found->second].add(labels, total.*m.member);
    }

    Family tls("qel_tls_handshake_failures_total", "counter", "TLS handshakes that failed (link_security=tls).");
    tls.add({}, events.tls_handshake_failures);
    families.push_back(tls);

    // Client mode reports servers and peers; any other mode takes the else branch and reports
    // clients.
    if (r.mode == EMode::client) {
        Family attempts("qel_direct_link_attempts_total", "counter", "Direct links this client started to peers.");
        attempts.add({}, events.direct_link_attempts);
        families.push_back(attempts);
        Family successes("qel_direct_link_successes_total", "counter",
                         "Direct links started by this client that passed the peers' checks.");
        successes.add({}, events.direct_link_successes);
        families.push_back(successes);

        // A zero up_since means the link is down. The comparison adds 0 or 1 per server.
        uint64_t up = 0;
        for (const ServerLinkView& s : r.servers)
            up += s.up_since != 0;
        // Seeding the three paths with zero gives each a sample even when no peer uses it. Two
        // direct peers and one with no path give direct 2, relayed 0, none 1.
        std::map<PeerPath, uint64_t> paths{{PeerPath::direct, 0}, {PeerPath::relayed, 0}, {PeerPath::none, 0}};
        for (const PeerView& p : r.peers)
            ++paths[p.path];
        Family links("qel_links", "gauge", "Links up now, by kind.");
        links.add({{"kind", "server"}}, up);
        // Counts peers whose frames take the direct path now, so it always equals the direct
        // sample of qel_peers below.
        links.add({{"kind", "direct"}}, paths[PeerPath::direct]);
        families.push_back(links);
        Family peers("qel_peers", "gauge", "Known peers by the path their frames take now.");
        for (const auto& p : paths)
            peers.add({{"path", path_name(p.first)}}, p.second);
        families.push_back(peers);

        // These five families are filled side by side in one pass over the peers, then appended
        // one after another, which keeps the samples of each name together.
        Family in_frames("qel_peer_received_frames_total", "counter", "Frames received from each peer, any path.");
        Family in_bytes("qel_peer_received_bytes_total", "counter", "Bytes of the frames received from each peer.");
        Family out_frames("qel_peer_sent_frames_total", "counter", "Frames sent to each peer, any path.");
        Family out_bytes("qel_peer_sent_bytes_total", "counter", "Bytes of the frames sent to each peer.");
        Family heard("qel_peer_last_heard_timestamp_seconds", "gauge",
                     "When the last frame from each peer arrived (0: never).");
        for (const PeerView& p : r.peers) {
            // The same label set goes on all five samples of a peer, so they can be joined in
            // queries. The uuid tells apart peers that share a name.
            const Labels labels{{"peer", p.name}, {"address", p.address.to_string()}, {"uuid", p.uuid}};
            in_frames.add(labels, p.traffic.in.frames);
            in_bytes.add(labels, p.traffic.in.bytes);
            out_frames.add(labels, p.traffic.out.frames);
            out_bytes.add(labels, p.traffic.out.bytes);
            heard.add(labels, static_cast<uint64_t>(p.last_heard));
        }
        // The list holds pointers so that building it copies no family; push_back makes the one
        // copy. With no peers the five headers are still written.
        for (const Family* f : {&in_frames, &in_bytes, &out_frames, &out_bytes, &heard})
            families.push_back(*f);
    } else {
        // The server side reuses the name qel_links with kind="client", so one query covers both
        // modes.
        uint64_t up = 0;
        for (const ClientView& c : r.clients)
            up += c.up_since != 0;
        Family links("qel_links", "gauge", "Links up now, by kind.");
        links.add({{"kind", "client"}}, up);
        families.push_back(links);
        Family from("qel_client_relayed_from_bytes_total", "counter",
                    "Bytes relayed from each client's current link (encrypted).");
        Family to("qel_client_relayed_to_bytes_total", "counter",
                  "Bytes relayed to each client's current link (encrypted).");
        for (const ClientView& c : r.clients) {
            // The byte counts belong to the current link, so a client that is down gets no sample
            // and its series is absent until it is up again. Peers in client mode, by contrast,
            // are listed whatever their path.
            if (c.up_since == 0)
                continue;
            const Labels labels{{"client", c.name}, {"address", c.address.to_string()}, {"uuid", c.uuid}};
            from.add(labels, c.relayed_in.bytes);
            to.add(labels, c.relayed_out.bytes);
        }
        families.push_back(from);
        families.push_back(to);
    }

    // Families are printed in the order they were appended. Every line ends in a newline, the last
    // included, which the text format requires.
    std::ostringstream os;
    for (const Family& f : families)
        f.write(os);
    return os.str();
}

}  // namespace QEL
