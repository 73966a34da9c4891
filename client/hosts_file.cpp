/*
 * Keeps one marked block of peer names in the hosts file in step with the tracker. An update reads
 * the file, cuts out the block marked with this client's overlay address and appends one built
 * afresh, so old entries are never merged; the exit path only cuts. The functions that find, build
 * and cut the block do no I/O, and both paths write only when the text has changed. A block marked
 * with another address stays as it is.
 */
#include "hosts_file.hpp"

#include <fstream>
#include <sstream>

#include "client_hull.hpp"
#include "files.hpp"
#include "logging.hpp"

namespace QEL {

namespace {
const char* const HOSTS_PATH = "/etc/hosts";

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

// Finds a line that is exactly `wanted` (trailing blanks and CR allowed) at or after `from`;
// returns its start and sets `end` past its line feed.
size_t find_line(const std::string& text, const std::string& wanted, size_t from, size_t& end)
{
    size_t pos = from;
    // `from` must be the start of a line, since matching begins there; the `end` of an earlier
    // call is one.
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        const size_t line_end = eol == std::string::npos ? text.size() : eol;
        size_t content_end = line_end;
        while (content_end > pos && (text[content_end - 1] == ' ' || text[content_end - 1] == '\t' ||
                                     text[content_end - 1] == '\r'))
            --content_end;
        if (text.compare(pos, content_end - pos, wanted) == 0) {
            end = eol == std::string::npos ? text.size() : eol + 1;
            return pos;
        }
        if (eol == std::string::npos)
            break;
        pos = eol + 1;
    }
    return std::string::npos;
}
}  // namespace

std::string hosts_marker(const IPv4& own) { return "QEL HOST ENTRIES FOR " + own.to_string(); }

std::string hosts_block_text(const IPv4& own, const std::map<std::string, std::string>& entries)
{
    std::ostringstream os;
    // The first line feed ends a last line that has none, so the marker starts a line of its own.
    os << "\n\n# START " << hosts_marker(own) << "\n";
    os << "# Number of host entry lines managed automatically by QEL Varrels v" << QEL_VERSION << ": "
       << entries.size() << "\n";
    // The map's order fixes the text: the same entries give the same block, and so no rewrite.
    for (const auto& e : entries)
        os << e.first << " " << e.second << "\n";
    os << "# STOP " << hosts_marker(own) << "\n\n";
    return os.str();
}

std::string remove_hosts_block(const std::string& text, const IPv4& own)
{
    size_t start_end = 0, stop_end = 0;
    const size_t start = find_line(text, "# START " + hosts_marker(own), 0, start_end);
    if (start == std::string::npos)
        return text;
    // Without a STOP after the START nothing is cut, as the end of the block is unknown.
    if (find_line(text, "# STOP " + hosts_marker(own), start_end, stop_end) == std::string::npos)
        return text;
    // White space on both sides goes with the block and one line feed replaces it, so repeated
    // updates do not pile up blank lines.
    size_t before_end = start;
    while (before_end > 0 && is_space(text[before_end - 1]))
        --before_end;
    size_t after = stop_end;
    while (after < text.size() && is_space(text[after]))
        ++after;
    return text.substr(0, before_end) + "\n" + text.substr(after);
}

bool is_valid_host_label(const std::string& name)
{
    if (name.empty() || name.size() > 63)
        return false;
    for (char ch : name)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-'))
            return false;
    return true;
}

std::string ClientHull::clean_hosts_file(std::string text)
{
    if (text.empty())
        text = read_file(HOSTS_PATH);
    return remove_hosts_block(text, overlay_address);
}

void ClientHull::update_hosts_file()
{
    std::map<std::string, std::string> entries;
    for (const auto& item : tracker.trk_map) {
        const TrackerData& d = item.second;
        if (d.mode != EMode::client || d.hostname.empty() || d.other_addresses.empty() || d.uuid == own_uuid)
            continue;
        // Names come from other machines: only a plain host-name label may reach the file.
        if (!is_valid_host_label(d.hostname)) {
            // insert() reports a name as new only once, so later updates do not repeat the
            // warning.
            if (rejected_hostnames.insert(d.hostname).second)
                QLOG(warning) << "peer " << d.uuid << " has the host name \"" << d.hostname
                              << "\", which is not a valid host name; it gets no hosts entry";
            continue;
        }
        QLOG(trace) << "need to create a hosts entry for " << d.as_debug();
        const std::string address = d.qel_address.to_string();
        auto it = entries.find(address);
        // One name per address: the peer later in the tracker's order wins.
        if (it != entries.end()) {
            QLOG(warning) << "address " << address << " is ambiguous: " << it->second << " or " << d.hostname << "?";
            it->second = d.hostname;
        } else {
            entries.emplace(address, d.hostname);
        }
    }
    // A file that cannot be read is left alone rather than replaced by the block alone.
    if (!std::ifstream(HOSTS_PATH).good()) {
        QLOG(warning) << "cannot read " << HOSTS_PATH << "; host entries are not updated";
        return;
    }
    const std::string original = read_file(HOSTS_PATH);
    std::string text = remove_hosts_block(original, overlay_address);
    // With no entries the block goes away entirely, heading included.
    if (!entries.empty())
        text += hosts_block_text(overlay_address, entries);
    if (text != original)
        write_file(HOSTS_PATH, text);
    else
        QLOG(trace) << "no changes made to /etc/hosts";
}

void ClientHull::remove_hosts_block_at_exit()
{
    if (!std::ifstream(HOSTS_PATH).good())
        return;
    const std::string original = read_file(HOSTS_PATH);
    const std::string cleaned = clean_hosts_file(original);
    // For an empty `original` clean_hosts_file reads the file itself, so its result is no basis
    // for a write.
    if (!original.empty() && cleaned != original)
        write_file(HOSTS_PATH, cleaned);
}

}  // namespace QEL
