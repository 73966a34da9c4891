/*
 * Drives the server's UPnP port mapping code against a small HTTP server that runs on loopback in
 * the test process. The hull sends SOAP requests over real sockets; a worker thread parses each
 * one, applies it to an in-memory mapping table and answers with success or a numbered fault.
 * Tests then compare three things: the recorded commands, the captured log text and the four
 * process-wide flags that say what is still to be created or deleted. Those flags and the static
 * options outlive a test, so the base fixture saves the options, restores them and clears the
 * flags on both ends. A test must arrange the gateway's table and failures before it calls into
 * the hull, because the calls do their network work synchronously.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server_hull.hpp"
#include "test_support.hpp"

namespace QEL {

// Namespace-scope variables of the server, not members of the hull, so a new hull does not reset
// them; clear_flags() has to.
extern bool tcp_port_mapping_needs_to_be_created;
extern bool udp_port_mapping_needs_to_be_created;
extern bool tcp_port_mapping_needs_to_be_deleted;
extern bool udp_port_mapping_needs_to_be_deleted;

namespace {

using Clock = std::chrono::system_clock;
// Used on both sides: the gateway puts it in its responses and the gateway fixture copies it into
// the hull's service type.
constexpr const char* SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1";

// A gateway's control endpoint on 127.0.0.1 that keeps a port mapping table and records every
// command it receives. Only the control URL is faked: discovery needs multicast and stays untested.
class FakeGateway {
public:
    // Values stay as the text that came over the wire, so an expected string matches exactly with
    // no number formatting in between. Tests and answer() fill it by position, so the order of the
    // fields matters.
    struct Entry {
        std::string protocol;
        std::string external_port;
        std::string client;
        std::string internal_port;
        std::string lease;
        std::string description;
    };

    // The port is left at zero, so the kernel picks a free one and getsockname() reads it back;
    // several gateways can therefore exist at once. Connections queue from listen() on, even
    // before the worker first polls.
    FakeGateway()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("fake gateway cannot listen");
        port = ntohs(a.sin_port);
        // Started in the body rather than in an initializer: mutex, table and recorded are
        // declared after worker and must exist before serve() uses them.
        worker = std::thread([this] { serve(); });
    }

    // The order matters: the worker polls the listener until it sees stop, so the descriptor may
    // be closed only after the join. An idle worker notices within about 50 ms.
    ~FakeGateway()
    {
        stop = true;
        worker.join();
        close(listener);
    }

    std::string control_url() const { return "http://127.0.0.1:" + std::to_string(port) + "/ctl/IPConn"; }

    // Puts a row in the table as if it had been there before the test; it is not recorded, so
    // changes() shows only what the hull asked for.
    void add(const Entry& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        table.push_back(e);
    }
    // Takes the protocol as the requests spell it, "TCP" or "UDP", and stays in force until
    // clear_failures().
    void fail_adds_for(const std::string& protocol)
    {
        std::lock_guard<std::mutex> lock(mutex);
        failing_adds.insert(protocol);
    }
    void clear_failures()
    {
        std::lock_guard<std::mutex> lock(mutex);
        failing_adds.clear();
    }
    // Commands other than table reads, in the order received.
    std::vector<std::string> changes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    // Drops the history but keeps the table, so a test can check the next step's commands alone
    // while the mappings persist.
    void forget_changes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.clear();
    }
    size_t table_size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return table.size();
    }

private:
    // Finds the first "name>", which is the end of the opening tag, and takes the text up to the
    // next '<': "<NewExternalPort>43439</NewExternalPort>" gives "43439". A missing element and an
    // empty one both give an empty string. Entities are not unescaped.
    static std::string argument(const std::string& body, const std::string& name)
    {
        const std::string open = name + ">";
        const size_t start = body.find(open);
        if (start == std::string::npos)
            return "";
        const size_t from = start + open.size();
        return body.substr(from, body.find('<', from) - from);
    }

    static std::string envelope(const std::string& inner)
    {
        return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
               inner + "</s:Body></s:Envelope>\r\n";
    }

    static std::string success(const std::string& action, const std::string& values)
    {
        return envelope("<u:" + action + "Response xmlns:u=\"" + SERVICE + "\">" + values + "</u:" + action +
                        "Response>");
    }

    // The code in the errorCode element is what the tests expect to see again in the hull's log,
    // as in "error #718".
    static std::string fault(int code)
    {
        return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                        std::to_string(code) + "</errorCode><errorDescription>fake</errorDescription></UPnPError>"
                        "</detail></s:Fault>");
    }

    // Returns the response body and whether it is a fault.
    std::pair<std::string, bool> answer(const std::string& request)
    {
        // Held for the whole command, so the test thread sees the table and the record either
        // before or after it, not in between.
        std::lock_guard<std::mutex> lock(mutex);
        const std::string proto = argument(request, "NewProtocol");
        const std::string ext = argument(request, "NewExternalPort");
        // The '#' ties the match to the SOAPAction header, which has the form service#action.
        // Table reads return from this branch without being recorded.
        if (request.find("#GetGenericPortMappingEntry") != std::string::npos) {
            const size_t index = std::strtoul(argument(request, "NewPortMappingIndex").c_str(), nullptr, 10);
            // Lets a reader step through the table until it fails: with two rows, indexes 0 and 1
            // return entries and index 2 gets the fault.
            if (index >= table.size())
                return {fault(713), true};
            const Entry& e = table[index];
            return {success("GetGenericPortMappingEntry",
                            "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + e.external_port +
                                "</NewExternalPort><NewProtocol>" + e.protocol + "</NewProtocol><NewInternalPort>" +
                                e.internal_port + "</NewInternalPort><NewInternalClient>" + e.client +
                                "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" +
                                e.description + "</NewPortMappingDescription><NewLeaseDuration>" + e.lease +
                                "</NewLeaseDuration>"),
                    false};
        }
        if (request.find("#AddPortMapping") != std::string::npos) {
            Entry e{proto,
                    ext,
                    argument(request, "NewInternalClient"),
                    argument(request, "NewInternalPort"),
                    argument(request, "NewLeaseDuration"),
                    argument(request, "NewPortMappingDescription")};
            // Recorded before the failure check, so a refused add still shows up in changes().
            recorded.push_back("add " + e.protocol + " " + e.external_port + " -> " + e.client + ":" +
                               e.internal_port + " lease " + e.lease + " (" + e.description + ")");
            if (failing_adds.count(proto))
                return {fault(718), true};
            // No check for an existing row: adding the same protocol and port twice leaves two
            // rows. A table size of 2 after a repeated renewal therefore shows that the old
            // mapping was deleted first.
            table.push_back(e);
            return {success("AddPortMapping", ""), false};
        }
        // Matches on protocol and external port only, whoever the client is. A delete for a port
        // that another host has taken would remove that host's row, which is what the shutdown
        // tests watch for through table_size().
        if (request.find("#DeletePortMapping") != std::string::npos) {
            recorded.push_back("delete " + proto + " " + ext);
            for (auto it = table.begin(); it != table.end(); ++it)
                if (it->protocol == proto && it->external_port == ext) {
                    // The erase invalidates the iterator, so the function must return here rather
                    // than go on with the loop.
                    table.erase(it);
                    return {success("DeletePortMapping", ""), false};
                }
            return {fault(714), true};
        }
        // Leaves a trace that makes exact comparisons with changes() fail if the hull sends some
        // other command.
        recorded.push_back("unexpected request");
        return {fault(401), true};
    }

    // Serves one request on one connection and owns fd, which it closes at the end.
    void handle(int fd)
    {
        // Bounds each recv() to two seconds; otherwise a client that connects and stays silent
        // would block the worker, and with it the join in the destructor.
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string request;
        char chunk[4096];
        // The largest size_t means the length is not known yet, so the loop goes on until the end
        // of the header has arrived.
        size_t wanted = std::string::npos;
        while (request.size() < wanted) {
            const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                break;
            request.append(chunk, static_cast<size_t>(n));
            // The header may arrive split over several reads, so the search runs over everything
            // received so far, not just the last chunk.
            const size_t head_end = request.find("\r\n\r\n");
            if (wanted == std::string::npos && head_end != std::string::npos) {
                size_t length = 0;
                const size_t cl = request.find("Content-Length:");
                // The offset 15 is the length of "Content-Length:", and strtoul() skips the blank
                // after it. A match beyond the header would be body text and is ignored; without
                // the header field the body counts as empty.
                if (cl != std::string::npos && cl < head_end)
                    length = std::strtoul(request.c_str() + cl + 15, nullptr, 10);
                // The 4 covers the blank line's "\r\n\r\n". With the header ending at offset 200
                // and a body of 300 bytes, reading stops at 504 bytes.
                wanted = head_end + 4 + length;
            }
        }
        // Also reached when the client closed or the timeout struck early; what did arrive is
        // answered as it stands.
        const auto reply = answer(request);
        // A SOAP fault travels with HTTP status 500, so the status line has to follow the fault
        // flag.
        const std::string response = std::string(reply.second ? "HTTP/1.1 500 Internal Server Error" : "HTTP/1.1 200 OK") +
                                     "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                                     std::to_string(reply.first.size()) + "\r\nConnection: close\r\n\r\n" + reply.first;
        size_t sent = 0;
        // send() may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a client
        // that has gone into an error return instead of a SIGPIPE that would end the whole test
        // program.
        while (sent < response.size()) {
            const ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        close(fd);
    }

    // Runs on the worker and handles connections one after another, so commands are recorded in
    // the order they were accepted.
    void serve()
    {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            // The short wait is there to look at stop regularly; a plain blocking accept() would
            // keep the thread from ending. Timeouts and errors alike just go round again.
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0)
                handle(fd);
        }
    }

    int listener = -1;
    uint16_t port = 0;
    // Written by the test thread and read by the worker without the mutex, so it has to be atomic.
    std::atomic<bool> stop{false};
    std::thread worker;
    // Guards table, failing_adds and recorded, which the worker and the test thread share.
    std::mutex mutex;
    std::vector<Entry> table;
    std::set<std::string> failing_adds;
    std::vector<std::string> recorded;
};

void clear_flags()
{
    tcp_port_mapping_needs_to_be_created = false;
    udp_port_mapping_needs_to_be_created = false;
    tcp_port_mapping_needs_to_be_deleted = false;
    udp_port_mapping_needs_to_be_deleted = false;
}

// Saves and restores the option statics that these tests change.
class UpnpTest : public ::testing::Test {
protected:
    // Clears the flags after the hull is built, so each test starts with nothing to create or
    // delete, whatever the previous test left.
    UpnpTest() : hull(1, argv) { clear_flags(); }
    ~UpnpTest() override
    {
        // Before the hull goes, so that its shutdown does not talk to a gateway again.
        Hull::upnp_enabled = saved_enabled;
        Hull::upnp_timeout = saved_timeout;
        Hull::port = saved_port;
        Hull::network_str = saved_network;
        // The derived fixture's members are destroyed before this body runs, so its gateway no
        // longer listens; a deletion flag left set would refer to a mapping that nobody can
        // remove.
        clear_flags();
    }

    // Seconds from now until the renewal timer expires.
    long renewal_in() const
    {
        // The cast drops the fraction, and some time has passed since the timer was armed, so a
        // fresh 86415-second wait usually reads 86414. The tests allow a difference of 2 for this.
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(hull.upnp_timer.expiry() - Clock::now()).count());
    }

    // Members are initialized in the order of declaration, so these copies are taken before the
    // hull exists and hold the options as they were before it.
    const bool saved_enabled = Hull::upnp_enabled;
    const int saved_timeout = Hull::upnp_timeout;
    const uint16_t saved_port = Hull::port;
    const std::string saved_network = Hull::network_str;
    // A writable array, because argv needs char* and a string literal is const.
    char arg0[16] = "qel_server";
    char* argv[2] = {arg0, nullptr};
    test::LogCapture log;
    // Declared last, so it is built after argv and the log capture and destroyed before them.
    ServerHull hull;
};

TEST_F(UpnpTest, DisabledSetupSkipsEverything)
{
    Hull::upnp_enabled = false;
    hull.setup_UPnP();
    EXPECT_EQ(log.count("info", "UPnP support is disabled; skipping"), 1);
    EXPECT_EQ(hull.upnp_devices, nullptr);
    EXPECT_EQ(hull.upnp_urls.controlURL, nullptr);
    // Not even the renewal timer: set-up returns before any of it.
    EXPECT_EQ(hull.upnp_timer.expiry(), Clock::time_point{});
}

TEST_F(UpnpTest, TooShortTimeoutDisablesForLaterCycles)
{
    Hull::upnp_enabled = true;
    Hull::upnp_timeout = 100;
    hull.setup_UPnP();
    EXPECT_EQ(log.count("warning", "UPnP timeout is too short; skipping"), 1);
    // Set-up itself switches the option off, which is why the second call below takes the disabled
    // path instead of warning again.
    EXPECT_FALSE(Hull::upnp_enabled);
    EXPECT_EQ(hull.upnp_devices, nullptr);

    log.clear();
    hull.setup_UPnP();
    EXPECT_EQ(log.count("info", "UPnP support is disabled; skipping"), 1);
    EXPECT_FALSE(log.contains("too short"));
}

TEST_F(UpnpTest, DisabledMappingCallsSucceedWithoutTouchingTheFlags)
{
    Hull::upnp_enabled = false;
    // One flag is set and three are clear, so the checks below notice both a flag wrongly set and
    // one wrongly cleared.
    tcp_port_mapping_needs_to_be_deleted = true;
    hull.read_UPnP_mappings();
    EXPECT_TRUE(hull.create_UPnP_mapping("TCP"));
    EXPECT_TRUE(hull.delete_UPnP_mapping("UDP"));
    hull.reset_UPnP();
    EXPECT_FALSE(tcp_port_mapping_needs_to_be_created);
    EXPECT_FALSE(udp_port_mapping_needs_to_be_created);
    EXPECT_TRUE(tcp_port_mapping_needs_to_be_deleted);
    EXPECT_FALSE(udp_port_mapping_needs_to_be_deleted);
    EXPECT_FALSE(log.contains("UPnP:"));
}

TEST_F(UpnpTest, DisabledRenewalOnlyRearmsAndACancelledWaitRenewsNothing)
{
    Hull::upnp_enabled = false;
    hull.renew_UPnP_mappings();
    EXPECT_FALSE(log.contains("UPnP: renewing port mappings"));
    // The wait is armed even while UPnP is disabled. It is 15 seconds longer than the 86400-second
    // lease that the gateway tests see in the add commands.
    EXPECT_EQ(log.count("info", "UPnP: setting up a timer to renew the port mappings in 86415 seconds"), 1);
    EXPECT_NEAR(renewal_in(), 86415, 2);

    // The second arming cancels the first wait; its completion must not start a renewal.
    hull.renew_UPnP_mappings();
    // Bounded, because a renewal run from a cancelled wait would cancel the next wait in turn.
    for (int i = 0; i < 10 && hull.io.poll_one() > 0; ++i) {
    }
    // One message for each of the two direct calls. The second wait is about a day away, so
    // poll_one() can only run the cancelled one, and a renewal started from it would log a third
    // message.
    EXPECT_EQ(log.count("info", "UPnP: setting up a timer to renew"), 2);
}

// The renewal against a gateway's control endpoint, with set-up's results filled in by hand.
class UpnpGatewayTest : public UpnpTest {
protected:
    // The gateway member is already listening when this body runs, so its URL is known. The two
    // addresses are the ones that appear in the expected log lines and commands.
    UpnpGatewayTest()
    {
        Hull::upnp_enabled = true;
        Hull::port = 43439;
        Hull::network_str = "192.168.43.0/24";
        IPv4::parse("192.168.1.10", hull.upnp_lan_address);
        IPv4::parse("203.0.113.7", hull.upnp_wan_address);
        // Released by the hull with the library's free function, so it must come from malloc.
        hull.upnp_urls.controlURL = strdup(gateway.control_url().c_str());
        std::strcpy(hull.upnp_data.first.servicetype, SERVICE);
    }

    // Uses one port for both sides; a mapping whose internal port differs has to be written out by
    // hand.
    static FakeGateway::Entry mapping(const std::string& protocol, const std::string& port, const std::string& client,
                                      const std::string& lease)
    {
        return {protocol, port, client, port, lease, "someone"};
    }

    // Must match the text the hull builds from the network set in the constructor, since it ends
    // the recorded add commands.
    const std::string description = "(QEL Varrels server for 192.168.43.0/24)";
    FakeGateway gateway;
};

TEST_F(UpnpGatewayTest, EmptyTableGetsBothMappingsAndShutdownRemovesThem)
{
    hull.renew_UPnP_mappings();

    EXPECT_EQ(gateway.changes(), (std::vector<std::string>{
                                     "add TCP 43439 -> 192.168.1.10:43439 lease 86400 " + description,
                                     "add UDP 43439 -> 192.168.1.10:43439 lease 86400 " + description,
                                 }));
    EXPECT_EQ(log.count("debug", "UPnP: TCP port mapping added for 203.0.113.7:43439 -> 192.168.1.10:43439"), 1);
    EXPECT_EQ(log.count("info", "UPnP: setting up a timer to renew the port mappings in 86415 seconds"), 1);
    EXPECT_NEAR(renewal_in(), 86415, 2);
    // A successful add is what marks a mapping for removal at shutdown, and reset_UPnP() below
    // acts on these two flags.
    EXPECT_TRUE(tcp_port_mapping_needs_to_be_deleted);
    EXPECT_TRUE(udp_port_mapping_needs_to_be_deleted);

    gateway.forget_changes();
    hull.reset_UPnP();
    EXPECT_EQ(gateway.changes(), (std::vector<std::string>{"delete TCP 43439", "delete UDP 43439"}));
    EXPECT_EQ(gateway.table_size(), 0u);
    EXPECT_EQ(log.count("trace", "UPnP: successfully deleted mapping for UDP port 43439"), 1);
    EXPECT_EQ(hull.upnp_urls.controlURL, nullptr);
}

TEST_F(UpnpGatewayTest, PermanentMappingToThisHostIsLeftAlone)
{
    // A row for an unrelated port, which must be neither logged nor changed.
    gateway.add(mapping("UDP", "8080", "192.168.1.99", "0"));
    // Lease 0 means that the mapping does not expire, so there is nothing to renew; with a finite
    // lease the hull deletes it and adds it again.
    gateway.add(mapping("TCP", "43439", "192.168.1.10", "0"));
    hull.renew_UPnP_mappings();

    EXPECT_EQ(gateway.changes(), (std::vector<std::string>{
                                     "add UDP 43439 -> 192.168.1.10:43439 lease 86400 " + description,
                                 }));
    EXPECT_EQ(log.count("info", "UPnP: permanent TCP port mapping already exists for 43439 -> "
                                "192.168.1.10:43439; no need to modify"),
              1);
    EXPECT_EQ(log.count("debug", "UPnP: mapping found for TCP WAN port 43439 to 192.168.1.10:43439; 0 seconds "
                                 "(someone)"),
              1);
    EXPECT_FALSE(log.contains("WAN port 8080"));

    gateway.forget_changes();
    hull.reset_UPnP();
    // The TCP mapping was there before and was not added by the hull, so the shutdown leaves it
    // and removes only the UDP one.
    EXPECT_EQ(gateway.changes(), (std::vector<std::string>{"delete UDP 43439"}));
}

TEST_F(UpnpGatewayTest, MappingOfOurPortToAnotherPlaceDisablesUpnp)
{
    struct Case {
        const char* client;
        const char* internal_port;
        const char* shown;
    };
    // The first case differs from our mapping only in the client address, the second only in the
    // internal port; either is enough for a conflict.
    const Case cases[] = {
        {"192.168.1.99", "43439", "UPnP: TCP WAN port 43439->192.168.1.99:43439 does not map to 192.168.1.10:43439. "
                                  "Cannot use or modify UPnP port mapping."},
        {"192.168.1.10", "22", "UPnP: TCP WAN port 43439->192.168.1.10:22 does not map to 192.168.1.10:43439. "
                               "Cannot use or modify UPnP port mapping."},
    };
    for (const Case& c : cases) {
        FakeGateway other;
        // The URL is a malloc'ed string owned by the hull, so the old one is freed before the new
        // one takes its place.
        std::free(hull.upnp_urls.controlURL);
        hull.upnp_urls.controlURL = strdup(other.control_url().c_str());
        // The conflict in the previous case switched the option off, and a disabled renewal would
        // not contact the gateway at all.
        Hull::upnp_enabled = true;
        log.clear();
        other.add({"TCP", "43439", c.client, c.internal_port, "3600", "someone"});

        hull.renew_UPnP_mappings();

        SCOPED_TRACE(c.shown);
        EXPECT_EQ(log.count("warning", c.shown), 1);
        EXPECT_FALSE(Hull::upnp_enabled);
        EXPECT_TRUE(other.changes().empty());
        EXPECT_FALSE(tcp_port_mapping_needs_to_be_deleted);
        // The timer is armed with the normal wait, not the 30-second retry: a conflict is not
        // treated as a failed renewal.
        EXPECT_EQ(log.count("info", "UPnP: setting up a timer to renew the port mappings in 86415 seconds"), 1);
        EXPECT_NEAR(renewal_in(), 86415, 2);
    }
}

TEST_F(UpnpGatewayTest, FailedAddRetriesSoonAndReplacesTheMappingThatWorked)
{
    gateway.fail_adds_for("UDP");
    hull.renew_UPnP_mappings();

    // The TCP add that worked and the refused UDP add.
    EXPECT_EQ(gateway.changes().size(), 2u);
    // Ends at the colon because the error text after it comes from the library; only the code is
    // fixed by the gateway.
    EXPECT_EQ(log.count("error", "UPnP: failed to add a UDP port mapping for 203.0.113.7:43439 -> "
                                 "192.168.1.10:43439 (error #718: "),
              1);
    EXPECT_EQ(log.count("warning", "UPnP: failed to renew the port mappings, so shortening the next wait time "
                                   "down to 30 seconds"),
              1);
    EXPECT_EQ(log.count("info", "UPnP: setting up a timer to renew the port mappings in 30 seconds"), 1);
    EXPECT_NEAR(renewal_in(), 30, 2);
    // The flags are kept per protocol, so one failure does not lose track of the mapping that did
    // succeed.
    EXPECT_TRUE(tcp_port_mapping_needs_to_be_deleted);
    EXPECT_FALSE(udp_port_mapping_needs_to_be_deleted);

    gateway.clear_failures();
    gateway.forget_changes();
    log.clear();
    hull.renew_UPnP_mappings();

    // The TCP mapping from the first round is found with a lease of 86400, so it is deleted before
    // being added again. UDP has no row, so it is only added.
    EXPECT_EQ(gateway.changes(), (std::vector<std::string>{
                                     "delete TCP 43439",
                                     "add TCP 43439 -> 192.168.1.10:43439 lease 86400 " + description,
                                     "add UDP 43439 -> 192.168.1.10:43439 lease 86400 " + description,
                                 }));
    EXPECT_EQ(gateway.table_size(), 2u);
    EXPECT_NEAR(renewal_in(), 86415, 2);
}

TEST_F(UpnpGatewayTest, FailedTcpAddStillTriesUdpAndRetriesSoon)
{
    gateway.fail_adds_for("TCP");
    hull.renew_UPnP_mappings();

    // The refused TCP add comes first and must not end the renewal before UDP gets its turn.
    EXPECT_EQ(gateway.changes(), (std::vector<std::string>{
                                     "add TCP 43439 -> 192.168.1.10:43439 lease 86400 " + description,
                                     "add UDP 43439 -> 192.168.1.10:43439 lease 86400 " + description,
                                 }));
    EXPECT_EQ(log.count("info", "UPnP: setting up a timer to renew the port mappings in 30 seconds"), 1);
    EXPECT_FALSE(tcp_port_mapping_needs_to_be_deleted);
    EXPECT_TRUE(udp_port_mapping_needs_to_be_deleted);
}

TEST_F(UpnpGatewayTest, MappingDeletedByTheRenewalIsNoLongerOursWhenTheAddFails)
{
    // A leased mapping to this host counts as ours, so the renewal deletes it first; the add that
    // follows is then refused, leaving no TCP mapping.
    gateway.add(mapping("TCP", "43439", "192.168.1.10", "3600"));
    gateway.fail_adds_for("TCP");
    hull.renew_UPnP_mappings();
    EXPECT_EQ(gateway.changes().front(), "delete TCP 43439");
    // Had the deletion flag stayed set, the shutdown would ask to delete TCP port 43439 and hit
    // whatever row holds it by then.
    EXPECT_FALSE(tcp_port_mapping_needs_to_be_deleted);
    EXPECT_TRUE(tcp_port_mapping_needs_to_be_created);

    // Another host takes the port before our add is retried; the shutdown must leave its mapping.
    gateway.add(mapping("TCP", "43439", "192.168.1.99", "0"));
    gateway.forget_changes();
    hull.reset_UPnP();
    EXPECT_EQ(gateway.changes(), (std::vector<std::string>{"delete UDP 43439"}));
    // The remaining row is the other host's TCP mapping.
    EXPECT_EQ(gateway.table_size(), 1u);
}

TEST_F(UpnpGatewayTest, ForeignMappingOfOneProtocolStillLetsShutdownRemoveOurOther)
{
    // Our leased TCP mapping from an earlier run, and the UDP port mapped to another host, in
    // either order in the gateway's table.
    for (bool foreign_first : {true, false}) {
        SCOPED_TRACE(foreign_first ? "foreign mapping listed first" : "our mapping listed first");
        FakeGateway other;
        // On the second pass the pointer is already null after reset_UPnP(), and free() accepts
        // that.
        std::free(hull.upnp_urls.controlURL);
        hull.upnp_urls.controlURL = strdup(other.control_url().c_str());
        std::strcpy(hull.upnp_data.first.servicetype, SERVICE);
        Hull::upnp_enabled = true;
        // Without this, the TCP deletion flag could carry over from the first pass and hide a
        // failure to set it in the second.
        clear_flags();
        log.clear();
        const FakeGateway::Entry ours = mapping("TCP", "43439", "192.168.1.10", "3600");
        const FakeGateway::Entry theirs = mapping("UDP", "43439", "192.168.1.99", "0");
        other.add(foreign_first ? theirs : ours);
        // Rows are read by index, so the order of these calls decides which mapping the hull meets
        // first. A scan that stopped at the foreign row would miss ours in the first pass.
        other.add(foreign_first ? ours : theirs);

        hull.renew_UPnP_mappings();
        EXPECT_EQ(log.count("warning", "UPnP: UDP WAN port 43439->192.168.1.99:43439 does not map to "
                                       "192.168.1.10:43439. Cannot use or modify UPnP port mapping."),
                  1);
        EXPECT_FALSE(Hull::upnp_enabled);
        EXPECT_TRUE(other.changes().empty());
        // Nothing was added in this run; the flag is set merely because a leased mapping to this
        // host was found in the table.
        EXPECT_TRUE(tcp_port_mapping_needs_to_be_deleted);
        EXPECT_FALSE(udp_port_mapping_needs_to_be_deleted);

        // The option is off by now, yet the shutdown still has to contact the gateway to remove
        // the TCP mapping.
        hull.reset_UPnP();
        EXPECT_EQ(other.changes(), (std::vector<std::string>{"delete TCP 43439"}));
        EXPECT_EQ(other.table_size(), 1u);
        // reset_UPnP released the gateway's data; the next case sets it up again.
        EXPECT_EQ(hull.upnp_urls.controlURL, nullptr);
    }
}

TEST_F(UpnpGatewayTest, FailedDeleteIsLoggedAndLeavesTheFlags)
{
    tcp_port_mapping_needs_to_be_created = false;
    tcp_port_mapping_needs_to_be_deleted = true;
    // The gateway's table is empty, so the delete is answered with fault 714. The flags start in
    // opposite states, so a change to either one would show.
    EXPECT_FALSE(hull.delete_UPnP_mapping("TCP"));
    EXPECT_EQ(log.count("error", "UPnP: failed to delete mapping for TCP port 43439 (error #714: "), 1);
    EXPECT_FALSE(tcp_port_mapping_needs_to_be_created);
    EXPECT_TRUE(tcp_port_mapping_needs_to_be_deleted);
}

}  // namespace
}  // namespace QEL
