#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/regex.hpp>

#include "files.hpp"
#include "logging.hpp"
#include "tracker.hpp"

namespace QEL {

namespace {
const char* const CACHE_DIRECTORY = "/var/cache/qel";
}  // namespace

std::string cache_file_path(const IPv4& network)
{
    return std::string(CACHE_DIRECTORY) + "/" + network.to_string() + ".cache";
}

std::string cache_file_text(const Tracker& tracker, int64_t now)
{
    std::ostringstream os;
    os << "# QEL Varrels v" << QEL_VERSION << "\n";
    // Readers that know only the first two columns ignore comment lines and the third column.
    os << "# uuid, overlay address, last connected (seconds since the epoch)\n";
    for (const auto& entry : tracker.trk_map) {
        // A nil uuid can never be read back (it is refused as an entry), and one such line
        // would stop every later start of the server.
        if (entry.first.is_nil())
            continue;
        os << uuid_to_string(entry.first) << " " << entry.second.qel_address << " "
           << entry.second.last_connected(now) << " \n";
    }
    return os.str();
}

void import_cache_text(Tracker& tracker, const std::string& text, int64_t now)
{
    static const boost::regex line_re("^([-A-Za-z0-9]{36}) ([0-9\\.]{7,15})(?: +([0-9]{1,12}))?.*$");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        boost::smatch m;
        if (!boost::regex_match(line, m, line_re))
            continue;
        const UUID uuid = parse_uuid(m[1].str());
        // The throwing form: a damaged address must stop the import, not become 0.0.0.0.
        const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(m[2].str());
        // A file without the column (or a clock set back since) starts the client's time away now:
        // an address is never given back on a guess.
        int64_t last = m[3].matched ? std::stoll(m[3].str()) : now;
        if (last <= 0 || last > now)
            last = now;
        TrackerData& d = tracker.add_inactive_entry(uuid, IPv4(address.to_uint()));
        if (!d.connection && (d.disconnected_at == 0 || d.disconnected_at < last))
            d.disconnected_at = last;
    }
}

void Tracker::export_to_cache(const IPv4& network) const
{
    if (trk_map.empty())
        return;
    const std::string path = cache_file_path(network);
    ::mkdir(CACHE_DIRECTORY, 0700);
    const std::string text = cache_file_text(*this, std::time(nullptr));
    if (!write_file(path, text)) {
        QLOG(error) << "failed to export server's cache to " << path;
        return;
    }
    size_t entries = 0;
    for (const auto& entry : trk_map)
        if (!entry.first.is_nil())
            ++entries;
    QLOG(trace) << "saved " << entries << " entries to " << path;
}

void Tracker::import_from_cache(const IPv4& network)
{
    const std::string path = cache_file_path(network);
    std::ifstream file(path);
    if (!file) {
        QLOG(trace) << "cannot import tracker data from " << path;
        return;
    }
    std::ostringstream text;
    text << file.rdbuf();
    import_cache_text(*this, text.str(), std::time(nullptr));
    QLOG(info) << "imported " << trk_map.size() << " entries from cache for network " << network;
}

}  // namespace QEL
