#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "logging.hpp"
#include "status_report.hpp"
#include "status_socket.hpp"
#include "test_support.hpp"

namespace QEL {
namespace {

const time_t NOW = 1800000000;  // 2027-01-15 08:00:00Z

// A client with one server link and three peers: direct, relayed and gone.
StatusReport client_report()
{
    StatusReport r;
    r.mode = EMode::client;
    r.now = NOW;
    r.start_time = NOW - 3725;
    r.uuid = "11111111-1111-4111-8111-111111111111";
    r.address = test::ip("192.168.43.11");
    r.interface_name = "qel0";
    r.servers.push_back({"10.9.0.1:43439", NOW - 3600, NOW - 4});
    PeerView beta;
    beta.name = "beta";
    beta.uuid = "22222222-2222-4222-8222-222222222222";
    beta.address = test::ip("192.168.43.12");
    beta.path = PeerPath::direct;
    beta.last_heard = NOW - 1;
    beta.traffic.in = {120, 11760};
    beta.traffic.out = {121, 11858};
    beta.traffic.direct_attempts = 1;
    beta.traffic.direct_successes = 1;
    PeerView gamma;
    gamma.name = "ga\"m\\ma\n{x}";
    gamma.uuid = "33333333-3333-4333-8333-333333333333";
    gamma.address = test::ip("192.168.43.13");
    gamma.path = PeerPath::relayed;
    gamma.last_heard = NOW - 75;
    gamma.traffic.in = {3, 294};
    PeerView delta;
    delta.name = "delta";
    delta.uuid = "44444444-4444-4444-8444-444444444444";
    delta.address = test::ip("192.168.43.14");
    r.peers = {beta, gamma, delta};
    return r;
}

StatusReport server_report()
{
    StatusReport r;
    r.mode = EMode::server;
    r.now = NOW;
    r.start_time = NOW - 90000;
    r.uuid = "55555555-5555-4555-8555-555555555555";
    ClientView alpha;
    alpha.name = "alpha";
    alpha.uuid = "11111111-1111-4111-8111-111111111111";
    alpha.address = test::ip("192.168.43.11");
    alpha.endpoint = "10.9.0.11:50112";
    alpha.up_since = NOW - 125;
    alpha.last_heard = NOW - 2;
    alpha.relayed_in = {10, 1520};
    alpha.relayed_out = {8, 1216};
    ClientView gone;
    gone.name = "old";
    gone.uuid = "66666666-6666-4666-8666-666666666666";
    gone.address = test::ip("192.168.43.20");
    r.clients = {alpha, gone};
    return r;
}

TEST(StatusText, ClientShowsServerLinksAndEveryPeerWithItsPathInAlignedColumns)
{
    const std::string expected =
        "qel client 0.0.2-2198, up 1h 02m, uuid 11111111-1111-4111-8111-111111111111\n"
        "address: 192.168.43.11 on qel0\n"
        "\n"
        "SERVER          UP SINCE              LAST HEARD\n"
        "10.9.0.1:43439  2027-01-15 07:00:00Z  4s ago\n"
        "\n"
        "PEER         ADDRESS        PATH     LAST HEARD  FRAMES IN  BYTES IN  FRAMES OUT  BYTES OUT  DIRECT TRIES\n"
        "beta         192.168.43.12  direct   1s ago      120        11760     121         11858      1\n"
        "ga\"m\\ma?{x}  192.168.43.13  relayed  1m 15s ago  3          294       0           0          0\n"
        "delta        192.168.43.14  none     -           0          0         0           0          0\n";
    EXPECT_EQ(status_text(client_report()), expected);
}

TEST(StatusText, ServerShowsEveryClientWithLinkAgeAndRelayedBytes)
{
    const std::string expected =
        "qel server 0.0.2-2198, up 1d 01h, uuid 55555555-5555-4555-8555-555555555555\n"
        "\n"
        "CLIENT  ADDRESS        LINK FROM        LINK AGE  LAST HEARD  RELAYED FROM (BYTES)  RELAYED TO (BYTES)\n"
        "alpha   192.168.43.11  10.9.0.11:50112  2m 05s    2s ago      1520                  1216\n"
        "old     192.168.43.20  -                -         -           0                     0\n";
    EXPECT_EQ(status_text(server_report()), expected);
}

TEST(StatusText, ClientBeforeItsAddressAndLinks)
{
    StatusReport r;
    r.mode = EMode::client;
    r.now = r.start_time = NOW;
    r.uuid = "u";
    r.servers.push_back({"10.9.0.1:43439", 0, 0});
    const std::string text = status_text(r);
    EXPECT_NE(text.find("address: -\n"), std::string::npos) << text;
    EXPECT_NE(text.find("10.9.0.1:43439  connecting  -\n"), std::string::npos) << text;
}

boost::property_tree::ptree parse_json(const std::string& text)
{
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

TEST(StatusJson, ClientReportParsesWithEveryField)
{
    const auto tree = parse_json(status_json(client_report()));
    EXPECT_EQ(tree.get<std::string>("mode"), "client");
    EXPECT_EQ(tree.get<std::string>("version"), QEL_VERSION);
    EXPECT_EQ(tree.get<std::string>("address"), "192.168.43.11");
    EXPECT_EQ(tree.get<std::string>("interface"), "qel0");
    EXPECT_EQ(tree.get<time_t>("now"), NOW);
    const auto& servers = tree.get_child("servers");
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers.front().second.get<std::string>("endpoint"), "10.9.0.1:43439");
    EXPECT_EQ(servers.front().second.get<time_t>("last_heard"), NOW - 4);
    std::vector<std::string> names, paths;
    for (const auto& p : tree.get_child("peers")) {
        names.push_back(p.second.get<std::string>("name"));
        paths.push_back(p.second.get<std::string>("path"));
    }
    // The hostile name comes back byte for byte.
    EXPECT_EQ(names, (std::vector<std::string>{"beta", "ga\"m\\ma\n{x}", "delta"}));
    EXPECT_EQ(paths, (std::vector<std::string>{"direct", "relayed", "none"}));
    const auto& beta = tree.get_child("peers").front().second;
    EXPECT_EQ(beta.get<uint64_t>("in.frames"), 120u);
    EXPECT_EQ(beta.get<uint64_t>("out.bytes"), 11858u);
    EXPECT_EQ(beta.get<uint64_t>("direct_attempts"), 1u);
    EXPECT_EQ(beta.get<uint64_t>("direct_successes"), 1u);
}

TEST(StatusJson, ServerReportAndBytesOutsideAscii)
{
    StatusReport r = server_report();
    r.clients[0].name = "caf\xc3\xa9\x01";
    const std::string text = status_json(r);
    EXPECT_NE(text.find("\"caf\\u00c3\\u00a9\\u0001\""), std::string::npos) << text;
    const auto tree = parse_json(text);
    EXPECT_EQ(tree.get<std::string>("mode"), "server");
    const auto& alpha = tree.get_child("clients").front().second;
    EXPECT_EQ(alpha.get<uint64_t>("relayed_from.bytes"), 1520u);
    EXPECT_EQ(alpha.get<uint64_t>("relayed_to.frames"), 8u);
    EXPECT_EQ(alpha.get<time_t>("up_since"), NOW - 125);
    EXPECT_EQ(tree.get_child("clients").back().second.get<std::string>("endpoint"), "");
}

TEST(StatusRequest, OnlyTheTwoRequestsAreKnown)
{
    const std::pair<const char*, StatusRequest> cases[] = {
        {"status", StatusRequest::text},   {"status json", StatusRequest::json}, {"", StatusRequest::bad},
        {"STATUS", StatusRequest::bad},    {"status  json", StatusRequest::bad}, {"status\r", StatusRequest::bad},
        {"shutdown", StatusRequest::bad},  {"status xml", StatusRequest::bad},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_status_request(c.first), c.second) << c.first;
}

TEST(StatusText, ShortDurations)
{
    const std::pair<int64_t, const char*> cases[] = {{-5, "0s"},        {0, "0s"},         {59, "59s"},
                                                     {60, "1m 00s"},    {3599, "59m 59s"}, {3600, "1h 00m"},
                                                     {86399, "23h 59m"}, {90061, "1d 01h"}};
    for (const auto& c : cases)
        EXPECT_EQ(short_duration(c.first), c.second) << c.first;
}

// ---- Metrics: a strict reader of the Prometheus text format (version 0.0.4) ----

struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value;
};

// What a strict reader finds wrong with `text`, one line per fault; the samples go to `samples`.
std::vector<std::string> prometheus_faults(const std::string& text, std::vector<Sample>& samples)
{
    static const boost::regex help_re("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*)");
    static const boost::regex type_re("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)");
    static const boost::regex sample_re("([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{(.*)\\})? ([-+]?[0-9.eE+-]+|NaN|[+-]Inf)");
    static const boost::regex label_re("([a-zA-Z_][a-zA-Z0-9_]*)=\"((?:[^\"\\\\\\n]|\\\\[\\\\\"n])*)\"(,|$)");
    std::vector<std::string> faults;
    std::map<std::string, std::string> types;
    std::set<std::string> helped, finished, series;
    std::string current;
    if (text.empty() || text.back() != '\n')
        faults.push_back("the text is empty or its last line does not end");
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        boost::smatch m;
        const std::string where = " (line " + std::to_string(number) + ": " + line + ")";
        if (boost::regex_match(line, m, help_re)) {
            if (!helped.insert(m[1]).second)
                faults.push_back("second HELP" + where);
            continue;
        }
        if (boost::regex_match(line, m, type_re)) {
            if (!types.emplace(m[1], m[2]).second)
                faults.push_back("second TYPE" + where);
            if (finished.count(m[1]) || current == m[1])
                faults.push_back("TYPE after samples" + where);
            continue;
        }
        if (!boost::regex_match(line, m, sample_re)) {
            faults.push_back("not a sample" + where);
            continue;
        }
        Sample s{m[1], {}, 0};
        std::string rest = m[3];
        while (!rest.empty()) {
            boost::smatch l;
            if (!boost::regex_search(rest, l, label_re, boost::match_continuous)) {
                faults.push_back("bad label" + where);
                break;
            }
            std::string value;
            const std::string raw = l[2];
            for (size_t i = 0; i < raw.size(); ++i)
                value += raw[i] == '\\' ? (raw[++i] == 'n' ? '\n' : raw[i]) : raw[i];
            if (!s.labels.emplace(l[1], value).second)
                faults.push_back("repeated label" + where);
            rest = l.suffix();
        }
        char* end = nullptr;
        const std::string number_text = m[4];
        s.value = std::strtod(number_text.c_str(), &end);
        if (*end != '\0')
            faults.push_back("bad value" + where);
        // Every sample belongs to a family declared before it, whose samples stay together.
        if (!types.count(s.name))
            faults.push_back("no TYPE before the sample" + where);
        if (s.name != current) {
            if (finished.count(s.name))
                faults.push_back("family split" + where);
            if (!current.empty())
                finished.insert(current);
            current = s.name;
        }
        if (types[s.name] == "counter" && (s.name.size() < 6 || s.name.substr(s.name.size() - 6) != "_total"))
            faults.push_back("counter without _total" + where);
        std::string key = s.name;
        for (const auto& l : s.labels)
            key += "|" + l.first + "=" + l.second;
        if (!series.insert(key).second)
            faults.push_back("duplicate series" + where);
        samples.push_back(s);
    }
    for (const auto& t : types)
        if (!helped.count(t.first))
            faults.push_back(t.first + " has no HELP");
    return faults;
}

std::vector<Sample> parse_prometheus(const std::string& text)
{
    std::vector<Sample> samples;
    const std::vector<std::string> faults = prometheus_faults(text, samples);
    for (const std::string& f : faults)
        ADD_FAILURE() << f;
    return samples;
}

double value_of(const std::vector<Sample>& samples, const std::string& name,
                const std::map<std::string, std::string>& labels = {})
{
    for (const Sample& s : samples) {
        if (s.name != name)
            continue;
        bool all = true;
        for (const auto& l : labels)
            all = all && s.labels.count(l.first) && s.labels.at(l.first) == l.second;
        if (all)
            return s.value;
    }
    ADD_FAILURE() << "no sample " << name;
    return -1;
}

TEST(Metrics, ClientFileIsStrictTextFormatWithCountersLinksAndPeers)
{
    Statistics total;
    total.tap_packets_received = 7;
    total.direct_bytes_sent = 4096;
    total.server_bytes_sent = 1000;
    total.packets_dropped = 2;
    total.connections_established = 3;
    EventCounts events{1, 4, 3};
    const auto samples = parse_prometheus(metrics_text(client_report(), total, events));
    EXPECT_EQ(value_of(samples, "qel_info", {{"mode", "client"}, {"version", QEL_VERSION}}), 1);
    EXPECT_EQ(value_of(samples, "qel_start_time_seconds"), NOW - 3725);
    EXPECT_EQ(value_of(samples, "qel_tap_read_frames_total"), 7);
    EXPECT_EQ(value_of(samples, "qel_sent_bytes_total", {{"link", "direct"}}), 4096);
    EXPECT_EQ(value_of(samples, "qel_sent_bytes_total", {{"link", "server"}}), 1000);
    EXPECT_EQ(value_of(samples, "qel_dropped_messages_total"), 2);
    EXPECT_EQ(value_of(samples, "qel_links_established_total"), 3);
    EXPECT_EQ(value_of(samples, "qel_tls_handshake_failures_total"), 1);
    EXPECT_EQ(value_of(samples, "qel_direct_link_attempts_total"), 4);
    EXPECT_EQ(value_of(samples, "qel_direct_link_successes_total"), 3);
    EXPECT_EQ(value_of(samples, "qel_links", {{"kind", "server"}}), 1);
    EXPECT_EQ(value_of(samples, "qel_links", {{"kind", "direct"}}), 1);
    for (const char* path : {"direct", "relayed", "none"})
        EXPECT_EQ(value_of(samples, "qel_peers", {{"path", path}}), 1) << path;
    EXPECT_EQ(value_of(samples, "qel_peer_sent_bytes_total", {{"peer", "beta"}}), 11858);
    EXPECT_EQ(value_of(samples, "qel_peer_received_frames_total", {{"address", "192.168.43.13"}}), 3);
    // The hostile name is one escaped label value.
    EXPECT_EQ(value_of(samples, "qel_peer_received_bytes_total", {{"peer", "ga\"m\\ma\n{x}"}}), 294);
}

TEST(Metrics, ServerFileCountsClientLinksAndRelayedBytes)
{
    Statistics total;
    total.server_packets_forwarded = 18;
    total.server_bytes_forwarded = 2736;
    const auto samples = parse_prometheus(metrics_text(server_report(), total, EventCounts{}));
    EXPECT_EQ(value_of(samples, "qel_info", {{"mode", "server"}}), 1);
    EXPECT_EQ(value_of(samples, "qel_forwarded_bytes_total"), 2736);
    EXPECT_EQ(value_of(samples, "qel_links", {{"kind", "client"}}), 1);
    EXPECT_EQ(value_of(samples, "qel_client_relayed_from_bytes_total", {{"client", "alpha"}}), 1520);
    EXPECT_EQ(value_of(samples, "qel_client_relayed_to_bytes_total", {{"client", "alpha"}}), 1216);
    for (const Sample& s : samples)
        EXPECT_FALSE(s.labels.count("client") && s.labels.at("client") == "old") << "a client without a link";
}

TEST(Metrics, TheReaderRejectsWhatTheFormatForbids)
{
    const char* bad[] = {
        "# TYPE a counter\na 1\n",                                       // counter without _total
        "# HELP a_total x\n# TYPE a_total counter\na_total{l=\"x} 1\n",   // unterminated label
        "# HELP a x\n# TYPE a gauge\na 1\n# HELP b x\n# TYPE b gauge\nb 1\na 2\n",  // split family
        "# HELP a x\n# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n",       // duplicate series
        "# HELP a x\n# TYPE a gauge\na one\n",                           // not a number
    };
    for (const char* text : bad) {
        std::vector<Sample> samples;
        EXPECT_FALSE(prometheus_faults(text, samples).empty()) << text;
    }
}

// ---- The status socket ----

class StatusSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qel_status_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/status.sock";
    }
    void TearDown() override
    {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }

    // A reader in plain POSIX calls: connects, sends `request` (if any), reads to the end.
    int connect_reader()
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        return fd;
    }
    // Runs the loop until the reader's answer is complete (the server closed) or 5 s passed.
    std::string ask(const std::string& request)
    {
        const int fd = connect_reader();
        // The server may have closed a refused reader already: no SIGPIPE for that.
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (request.back() != '\n')
            ::shutdown(fd, SHUT_WR);
        std::string answer;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            io.run_for(std::chrono::milliseconds(5));
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n > 0) {
                answer.append(chunk, size_t(n));
                continue;
            }
            if (n == 0)
                break;
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "no complete answer within 5 s";
                break;
            }
        }
        ::close(fd);
        return answer;
    }

    boost::asio::io_context io;
    std::string dir, path;
    std::vector<std::string> requests;
};

TEST_F(StatusSocket, AnswersRequestsAndGivesOneErrorLineForBadOnes)
{
    StatusServer server(io, path, [this](const std::string& r) {
        requests.push_back(r);
        return parse_status_request(r) == StatusRequest::bad ? "error: unknown\n" : "answer to " + r + "\n";
    });
    std::string error;
    ASSERT_TRUE(server.open(error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(ask("status\n"), "answer to status\n");
    EXPECT_EQ(ask("status json"), "answer to status json\n") << "a request ended by shutting down";
    EXPECT_EQ(ask("reboot\n"), "error: unknown\n");
    EXPECT_EQ(ask(std::string(200, 'x') + "\n"), "error: request longer than 64 bytes\n");
    EXPECT_EQ(requests, (std::vector<std::string>{"status", "status json", "reboot"}));

    server.close();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file goes with the server";
}

TEST_F(StatusSocket, SilentReadersNeitherStallOthersNorPileUp)
{
    StatusServer server(io, path, [](const std::string&) { return std::string("ok\n"); });
    std::string error;
    ASSERT_TRUE(server.open(error)) << error;
    auto open_silent = [this](size_t n, std::vector<int>& fds) {
        for (size_t i = 0; i < n; ++i) {
            fds.push_back(connect_reader());
            io.run_for(std::chrono::milliseconds(2));
        }
    };
    std::vector<int> silent;
    open_silent(3, silent);
    EXPECT_EQ(ask("status\n"), "ok\n") << "readers that say nothing hold up nobody";

    // With every place taken by a silent reader, one more is closed at once, unanswered.
    open_silent(MAX_STATUS_SESSIONS - 3, silent);
    EXPECT_EQ(ask("status\n"), "");
    for (int fd : silent)
        ::close(fd);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ask("status\n"), "ok\n");
}

TEST_F(StatusSocket, ReplacesAStaleSocketButNotALiveOne)
{
    {
        // A socket file without a listener, as a killed program leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ::close(fd);
    }
    StatusServer first(io, path, [](const std::string&) { return std::string("first\n"); });
    std::string error;
    ASSERT_TRUE(first.open(error)) << error;

    StatusServer second(io, path, [](const std::string&) { return std::string("second\n"); });
    EXPECT_FALSE(second.open(error));
    EXPECT_EQ(error, "another running program answers on " + path);
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ask("status\n"), "first\n");
}

}  // namespace
}  // namespace QEL
