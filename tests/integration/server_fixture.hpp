/*
 * Gives each test a fresh temporary directory and a server process object bound to it, which the
 * test launches itself through start, so that it can choose the options or prepare files first.
 * Clients then join through the port the server reports. A test may stop or kill the server and
 * start it again in the same directory. Teardown stops whatever still runs, prints the log if
 * anything failed, and removes the directory last.
 */
#pragma once
// A real qel_server per test, driven over loopback by protocol-speaking test clients.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "proto_client.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace QEL {
namespace test {

using namespace std::chrono_literals;

inline UUID U(const std::string& text) { return parse_uuid(text); }
inline IPv4 A(const std::string& text)
{
    IPv4 a;
    IPv4::parse(text, a);
    return a;
}
inline Bytes frame_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("qel-proto");
        ASSERT_FALSE(dir.empty());
        server.reset(new ServerProcess(QEL_SERVER_PATH, dir));
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The watchdog's callback holds this raw pointer, so the watchdog must go before the
        // server, as TearDown does; the member order gives the same on plain destruction.
        ServerProcess* s = server.get();
        watchdog.reset(new Watchdog(std::chrono::seconds(120), std::string(info->test_suite_name()) + "." + info->name(),
                                    [s] { s->kill_now(); }));
    }

    void TearDown() override
    {
        if (server->running()) {
            EXPECT_EQ(0, server->stop(10s)) << "exit status of the server after SIGTERM";
        }
        // Comes after the stop, so a bad exit status also prints the log. Of 15000 characters, the
        // last 12000 are shown.
        if (HasFailure()) {
            const std::string log = server->log_text();
            const size_t keep = 12000;
            std::fprintf(stderr, "---- server log (tail) ----\n%s\n----\n",
                         log.size() > keep ? log.substr(log.size() - keep).c_str() : log.c_str());
        }
        watchdog.reset();
        server.reset();
        remove_tree(dir);
    }

    void start(const ServerOptions& options = ServerOptions())
    {
        std::string error;
        ASSERT_TRUE(server->start(options, 10s, &error)) << error;
    }

    uint16_t port() const { return server->port(); }

    // Joins and checks that the address arrived; the list2 that follows stays unread.
    AddressInfo join(ProtoClient& c, const UUID& uuid, const std::set<IPv4>& lan = {}, const IPv4& requested = IPv4())
    {
        std::string error;
        const AddressInfo a = c.join(port(), uuid, lan, &error, requested);
        // A fatal assertion needs a void function, so a failed join is recorded and the test goes
        // on with the unspecified address.
        EXPECT_FALSE(a.address.is_unspecified()) << error;
        return a;
    }

    // The link was closed by the server, the record names it, and the server is still up.
    void expect_closed_with(ProtoClient& c, const std::string& severity, const std::string& text)
    {
        EXPECT_TRUE(c.wait_closed(5s)) << "link still open; expected: " << text;
        EXPECT_TRUE(server->wait_for_record(severity, c.link_suffix(), text, 5s))
            << "no " << severity << " record \"" << text << "\" for link " << c.link_suffix();
        EXPECT_TRUE(server->running());
    }

    // Declared first because members are constructed in order: logging is quiet before the cipher
    // scope begins.
    struct Quiet {
        Quiet() { quiet_logging(); }
    } quiet;
    CipherScope cipher;
    std::string dir;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Watchdog> watchdog;
};

}  // namespace test
}  // namespace QEL
