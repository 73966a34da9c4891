/*
 * Works out when the host booted and which operating system it runs. The boot time is computed
 * afresh on each call, while the name is looked for in the release files, then asked of uname, and
 * kept once it is not empty.
 */
#include "host_facts.hpp"

#include <sys/sysinfo.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

#include <boost/regex.hpp>

#include "files.hpp"
#include "logging.hpp"
#include "text.hpp"

namespace QEL {

time_t get_boot_timestamp()
{
    struct sysinfo info {};
    sysinfo(&info);
    // Both terms are whole seconds, so two calls can differ by one.
    return std::time(nullptr) - info.uptime;
}

namespace {
std::string os_name_from_release_files()
{
    std::string name;
    static const boost::regex pretty_re("PRETTY_NAME=\"([^\"]+)\"");
    const std::string release = read_file("/etc/os-release");
    boost::smatch m;
    if (boost::regex_search(release, m, pretty_re))
        name = m[1].str();
    if (trim(name).empty()) {
        std::istringstream issue(read_file("/etc/issue"));
        std::string line;
        while (std::getline(issue, line)) {
            line = line.substr(0, line.find('\r'));
            // Only a truly empty line is passed over. One made of spaces ends the search, is
            // trimmed to nothing and leaves the answer to uname.
            if (!line.empty()) {
                name = line;
                break;
            }
        }
    }
    if (trim(name).empty()) {
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("uname -sr", "r"), pclose);
        char line[100] = {};
        if (pipe && std::fgets(line, sizeof(line), pipe.get())) {
            name = line;
            name = name.substr(0, name.find('\n'));
        }
    }
    return trim(name);
}
}  // namespace

std::string get_os_name()
{
    static std::string cached;
    if (cached.empty())
        cached = os_name_from_release_files();
    QLOG(debug) << "operating system: \"" << cached << "\"";
    return cached;
}

}  // namespace QEL
