// Port mapping on the LAN's Internet gateway, so that clients outside can reach the server.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <miniupnpc/upnperrors.h>

#include "logging.hpp"
#include "repeating_timer.hpp"
#include "server_hull.hpp"

namespace QEL {

bool tcp_port_mapping_needs_to_be_created = false;
bool udp_port_mapping_needs_to_be_created = false;
bool tcp_port_mapping_needs_to_be_deleted = false;
bool udp_port_mapping_needs_to_be_deleted = false;

namespace {

constexpr int UPNP_MINIMUM_TIMEOUT_MS = 250;
constexpr const char* UPNP_LEASE_SECONDS = "86400";
// Deliberately 15 seconds past the lease: a gateway that expires the mapping on time lacks it only
// briefly, and one that keeps it shows a leased entry that the renewal replaces.
constexpr int UPNP_RENEWAL_SECONDS = 86415;
constexpr int UPNP_RETRY_SECONDS = 30;
// The gateway's table index is a 16-bit number; a gateway that answers beyond that is broken
// and must not keep the event loop busy for ever.
constexpr unsigned UPNP_MAXIMUM_ENTRIES = 65536;

bool& create_flag(const std::string& protocol)
{
    return protocol == "TCP" ? tcp_port_mapping_needs_to_be_created : udp_port_mapping_needs_to_be_created;
}

bool& delete_flag(const std::string& protocol)
{
    return protocol == "TCP" ? tcp_port_mapping_needs_to_be_deleted : udp_port_mapping_needs_to_be_deleted;
}

std::string upnp_error_text(int error)
{
    const char* text = strupnperror(error);
    return text ? text : "";
}

long to_number(const char* text) { return std::strtol(text, nullptr, 10); }

// Frees what an earlier discovery left, so that a new set-up cycle does not leak it.
void release_UPnP_results(ServerHull& hull)
{
    FreeUPNPUrls(&hull.upnp_urls);
    hull.upnp_urls = UPNPUrls{};
    if (hull.upnp_devices)
        freeUPNPDevlist(hull.upnp_devices);
    hull.upnp_devices = nullptr;
    hull.upnp_data = IGDdatas{};
}

// The delete itself; the shutdown also uses it after a foreign mapping has disabled UPnP.
bool remove_UPnP_mapping(ServerHull& hull, const std::string& protocol)
{
    const uint16_t port = Hull::port;
    const std::string port_text = std::to_string(port);
    const int r = UPNP_DeletePortMapping(hull.upnp_urls.controlURL, hull.upnp_data.first.servicetype,
                                         port_text.c_str(), protocol.c_str(), "");
    if (r != 0) {
        QLOG(error) << "UPnP: failed to delete mapping for " << protocol << " port " << port << " (error #" << r
                    << ": " << upnp_error_text(r) << ")";
        return false;
    }
    QLOG(trace) << "UPnP: successfully deleted mapping for " << protocol << " port " << port;
    // The mapping is gone: if the next add fails (another host took the port meanwhile), a
    // shutdown must not delete what is then someone else's mapping.
    create_flag(protocol) = true;
    delete_flag(protocol) = false;
    return true;
}

}  // namespace

void ServerHull::setup_UPnP()
{
    if (!upnp_enabled) {
        QLOG(info) << "UPnP support is disabled; skipping";
        return;
    }
    if (upnp_timeout < UPNP_MINIMUM_TIMEOUT_MS) {
        QLOG(warning) << "UPnP timeout is too short; skipping";
        upnp_enabled = false;
        return;
    }

    release_UPnP_results(*this);
    int error = 0;
    upnp_devices = upnpDiscover(upnp_timeout, nullptr, nullptr, 0, 0, 2, &error);
    if (!upnp_devices || error != 0) {
        QLOG(warning) << "UPnP support not detected (waited " << upnp_timeout << " milliseconds, error #" << error
                      << ": " << upnp_error_text(error) << ")";
        upnp_enabled = false;
        return;
    }

    char lan_address[64] = {};
    const int igd = UPNP_GetValidIGD(upnp_devices, &upnp_urls, &upnp_data, lan_address, sizeof(lan_address));
    if (igd != 1) {
        QLOG(warning) << "UPnP: IGD state = " << igd << "; disabling UPnP";
        upnp_enabled = false;
        return;
    }
    lan_address[sizeof(lan_address) - 1] = '\0';

    // The listener set-up later in this cycle overwrites io_error with its own result.
    if (IPv4::parse(lan_address, upnp_lan_address))
        io_error.clear();
    else {
        upnp_lan_address = IPv4();
        io_error = make_error_code(boost::system::errc::invalid_argument);
    }
    QLOG(info) << "UPnP: LAN address: " << printable(lan_address);

    char wan_address[64] = {};
    UPNP_GetExternalIPAddress(upnp_urls.controlURL, upnp_data.first.servicetype, wan_address);
    wan_address[sizeof(wan_address) - 1] = '\0';
    if (!IPv4::parse(wan_address, upnp_wan_address))
        upnp_wan_address = IPv4();
    QLOG(info) << "UPnP: WAN address: " << printable(wan_address);

    renew_UPnP_mappings();
}

void ServerHull::renew_UPnP_mappings()
{
    int wait = UPNP_RENEWAL_SECONDS;
    if (upnp_enabled) {
        QLOG(info) << "UPnP: renewing port mappings";
        read_UPnP_mappings();
        if (tcp_port_mapping_needs_to_be_deleted)
            delete_UPnP_mapping("TCP");
        if (udp_port_mapping_needs_to_be_deleted)
            delete_UPnP_mapping("UDP");

        bool attempted = false;
        bool failed = false;
        if (tcp_port_mapping_needs_to_be_created) {
            attempted = true;
            failed = !create_UPnP_mapping("TCP") || failed;
        }
        if (udp_port_mapping_needs_to_be_created) {
            attempted = true;
            failed = !create_UPnP_mapping("UDP") || failed;
        }
        if (attempted && failed) {
            QLOG(warning) << "UPnP: failed to renew the port mappings, so shortening the next wait time down to 30 "
                             "seconds";
            wait = UPNP_RETRY_SECONDS;
        }
    }

    QLOG(info) << "UPnP: setting up a timer to renew the port mappings in " << wait << " seconds";
    // Re-arming cancels a pending wait, whose completion then sees the error and renews nothing.
    after_wait(upnp_timer, done, std::chrono::seconds(wait), [this] { renew_UPnP_mappings(); });
}

void ServerHull::read_UPnP_mappings()
{
    if (!upnp_enabled)
        return;

    tcp_port_mapping_needs_to_be_created = true;
    udp_port_mapping_needs_to_be_created = true;
    tcp_port_mapping_needs_to_be_deleted = false;
    udp_port_mapping_needs_to_be_deleted = false;

    const std::string lan_address = upnp_lan_address.to_string();
    std::set<std::string> foreign;  // protocols whose mapping of our port points elsewhere

    // Larger than the library's documented field sizes, and zeroed before every call, so that
    // every field is NUL-terminated whatever the gateway sends.
    char external_port[16];
    char internal_client[64];
    char internal_port[16];
    char protocol_text[16];
    char description[96];
    char enabled[16];
    char remote_host[80];
    char lease[32];

    for (unsigned index = 0; index < UPNP_MAXIMUM_ENTRIES; ++index) {
        std::memset(external_port, 0, sizeof(external_port));
        std::memset(internal_client, 0, sizeof(internal_client));
        std::memset(internal_port, 0, sizeof(internal_port));
        std::memset(protocol_text, 0, sizeof(protocol_text));
        std::memset(description, 0, sizeof(description));
        std::memset(enabled, 0, sizeof(enabled));
        std::memset(remote_host, 0, sizeof(remote_host));
        std::memset(lease, 0, sizeof(lease));

        const std::string index_text = std::to_string(index);
        const int r = UPNP_GetGenericPortMappingEntry(upnp_urls.controlURL, upnp_data.first.servicetype,
                                                      index_text.c_str(), external_port, internal_client,
                                                      internal_port, protocol_text, description, enabled,
                                                      remote_host, lease);
        if (r != 0)
            return;
        if (to_number(external_port) != port)
            continue;

        // Everything in the entry came from the gateway, so it is made printable before logging.
        const std::string protocol = std::strcmp(protocol_text, "TCP") == 0 ? "TCP" : "UDP";
        const std::string ext_port = printable(external_port);
        const std::string client = printable(internal_client);
        const std::string int_port = printable(internal_port);
        QLOG(debug) << "UPnP: mapping found for " << protocol << " WAN port " << ext_port << " to " << client << ":"
                    << int_port << "; " << printable(lease) << " seconds (" << printable(description) << ")";

        if (lan_address != internal_client || to_number(internal_port) != port) {
            QLOG(warning) << "UPnP: " << protocol << " WAN port " << ext_port << "->" << client << ":" << int_port
                          << " does not map to " << lan_address << ":" << port
                          << ". Cannot use or modify UPnP port mapping.";
            // Only this protocol's mapping belongs to someone else; a mapping of the other protocol
            // that is ours must still go at shutdown, wherever it stands in the table, so reading goes on.
            create_flag(protocol) = false;
            delete_flag(protocol) = false;
            foreign.insert(protocol);
            upnp_enabled = false;
            continue;
        }
        if (foreign.count(protocol))
            continue;

        if (to_number(lease) == 0) {
            QLOG(info) << "UPnP: permanent " << protocol << " port mapping already exists for " << ext_port << " -> "
                       << client << ":" << int_port << "; no need to modify";
            create_flag(protocol) = false;
            delete_flag(protocol) = false;
        } else {
            // A leased mapping to us is our own from an earlier renewal or run: replace it.
            create_flag(protocol) = true;
            delete_flag(protocol) = true;
        }
    }
}

bool ServerHull::create_UPnP_mapping(const std::string& protocol)
{
    if (!upnp_enabled)
        return true;

    const std::string description = "QEL Varrels server for " + network_str;
    const std::string port_text = std::to_string(port);
    const std::string lan_address = upnp_lan_address.to_string();

    const int r = UPNP_AddPortMapping(upnp_urls.controlURL, upnp_data.first.servicetype, port_text.c_str(),
                                      port_text.c_str(), lan_address.c_str(), description.c_str(), protocol.c_str(),
                                      nullptr, UPNP_LEASE_SECONDS);
    if (r != 0) {
        QLOG(error) << "UPnP: failed to add a " << protocol << " port mapping for " << upnp_wan_address << ":" << port
                    << " -> " << lan_address << ":" << port << " (error #" << r << ": " << upnp_error_text(r) << ")";
        return false;
    }
    QLOG(debug) << "UPnP: " << protocol << " port mapping added for " << upnp_wan_address << ":" << port << " -> "
                << lan_address << ":" << port;
    // The mapping is ours now, so the shutdown removes it.
    delete_flag(protocol) = true;
    return true;
}

bool ServerHull::delete_UPnP_mapping(const std::string& protocol)
{
    if (!upnp_enabled)
        return true;
    return remove_UPnP_mapping(*this, protocol);
}

void ServerHull::reset_UPnP()
{
    // A foreign mapping of one protocol disables UPnP, but our own mapping of the other protocol
    // is still ours to remove, as long as the gateway is known.
    if (upnp_enabled || upnp_urls.controlURL) {
        if (tcp_port_mapping_needs_to_be_deleted)
            remove_UPnP_mapping(*this, "TCP");
        if (udp_port_mapping_needs_to_be_deleted)
            remove_UPnP_mapping(*this, "UDP");
    }
    release_UPnP_results(*this);
}

}  // namespace QEL
