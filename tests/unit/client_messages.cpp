#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "client_hull.hpp"
#include "tap_device.hpp"
#include "test_support.hpp"

using namespace QEL;
using test::ip;

TEST(PeerList, EntryChangesAPeerOnlyWithANewOverlayOrRealAddress)
{
    struct Case {
        const char* what;
        const char* known_overlay;
        std::set<IPv4> known;
        const char* listed_overlay;
        std::set<IPv4> listed;
        bool changes;
    } cases[] = {
        {"same addresses", "192.168.43.3", {ip("10.1.1.1")}, "192.168.43.3", {ip("10.1.1.1")}, false},
        // The peer's hello2 and link widened the set to four; a list entry carries at most three.
        {"listed ones all known", "192.168.43.3",
         {ip("10.1.1.1"), ip("10.1.1.2"), ip("10.1.1.3"), ip("10.241.0.3")}, "192.168.43.3",
         {ip("10.1.1.1"), ip("10.1.1.2"), ip("10.1.1.3")}, false},
        // Behind NAT: the link's remote address is known beside the announced one.
        {"NAT address known beside", "192.168.43.3", {ip("10.0.0.5"), ip("203.0.113.9")}, "192.168.43.3",
         {ip("10.0.0.5")}, false},
        {"nothing listed", "192.168.43.3", {ip("10.0.0.5")}, "192.168.43.3", {}, false},
        {"a new real address", "192.168.43.3", {ip("10.0.0.5")}, "192.168.43.3", {ip("10.0.0.6")}, true},
        {"one of them new", "192.168.43.3", {ip("10.0.0.5")}, "192.168.43.3", {ip("10.0.0.5"), ip("10.0.0.6")},
         true},
        {"a new overlay address", "192.168.43.3", {ip("10.0.0.5")}, "192.168.43.4", {ip("10.0.0.5")}, true},
        {"first addresses of a listed peer", "0.0.0.0", {}, "192.168.43.3", {ip("10.0.0.5")}, true},
    };
    for (const Case& c : cases) {
        TrackerData d;
        d.qel_address = ip(c.known_overlay);
        d.other_addresses = c.known;
        EXPECT_EQ(peer_list_entry_changes(d, ip(c.listed_overlay), c.listed), c.changes) << c.what;
    }
}

// The function texts of these error lines are what scripts watching the log key on. Each case
// runs in a child process: the client hull must not be torn down (its shutdown edits /etc/hosts),
// and the device call must fail, which it does for a user that may not create devices.
namespace {
[[noreturn]] void last_server_link_fails()
{
    test::LogCapture log;
    char arg0[] = "qel_client";
    char* argv[] = {arg0, nullptr};
    auto* hull = new ClientHull(1, argv);
    bool thrown = false;
    try {
        hull->connection_failed(TConnPtr());
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    const bool ok =
        thrown &&
        log.count("error", "Error in virtual void QEL::ClientHull::connection_failed(const TConnPtr&): errno -1") == 1;
    std::_Exit(ok ? 0 : 1);
}

[[noreturn]] void device_cannot_be_raised()
{
    test::LogCapture log;
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        std::_Exit(2);
    std::string name;
    FILE_HANDLE_DESCRIPTOR fd = -1;
    bool thrown = false;
    try {
        raise_tun_tap_interface(0, name, fd);
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    const bool ok = thrown && log.count("error", "Error in void QEL::raise_tun_tap_interface(uint32_t, "
                                                 "std::__cxx11::string&, QEL::FILE_HANDLE_DESCRIPTOR&): errno ") == 1;
    std::_Exit(ok ? 0 : 1);
}
}  // namespace

TEST(ClientErrorTexts, ErrorLinesNameTheFunctionsAsScriptsExpect)
{
    EXPECT_EXIT(last_server_link_fails(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(device_cannot_be_raised(), ::testing::ExitedWithCode(0), "");
}
