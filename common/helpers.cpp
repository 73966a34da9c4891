/*
 * Turns sizes, rates, times, bytes and addresses into text, parses hex strings and network
 * settings, and reads or replaces whole files. Size and rate texts both go through format, which
 * returns the number and hands the unit letter back separately. The parsers throw on bad input,
 * while the file functions answer with false or an empty string. write_file relies on
 * temporary_file_name and write_all, and the search for the operating system name relies on
 * read_file and trim.
 */
#include "helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>

#include <boost/regex.hpp>
#include <openssl/rand.h>

#include "logging.hpp"

namespace QEL {

// Scales in steps of 1000, not 1024. For 2500000 the loop ends with b at 1000000000 and i at 2, so
// the result is 2500000 / 1000000 = "2.50" with unit "M". Values up to 500 leave unit empty.
std::string format(const long double& value, std::string& unit)
{
    static const char* const units = "KMGTPEZY";
    // Counts the steps taken. The limit of 8 equals the number of letters in units, so units[i -
    // 1] stays in range and still larger values just print more digits.
    int i = 0;
    long double b = 1000;
    // A value moves to the next unit once it passes half of it: 501 reads as 0.50 K.
    while (b * 0.5 < value && i < 8) {
        b *= 1000;
        ++i;
    }
    std::ostringstream os;
    os << std::fixed << std::setprecision(2) << value / (b / 1000);
    unit = i == 0 ? std::string() : std::string(1, units[i - 1]);
    return os.str();
}

std::string format_bytes(const uint64_t& bytes)
{
    std::string unit;
    std::string text = format(static_cast<long double>(bytes), unit);
    // The plural follows the raw count, not the scaled number: 1 gives "1.00 Byte", 501 gives
    // "0.50 KBytes".
    return text + " " + unit + "Byte" + (bytes == 1 ? "" : "s");
}

std::string format_bps(const uint64_t& bytes, int seconds)
{
    // A rate over no time at all is meaningless; read it as one second rather than divide by zero.
    const long double span = seconds > 0 ? seconds : 1;
    std::string unit;
    std::string text = format(static_cast<long double>(bytes) / span, unit) + " " + unit + "Bps";
    // The bit rate is scaled on its own and may land on another unit: 1000 bytes in 10 seconds
    // read as "100.00 Bps [0.80 Kbps]".
    if (bytes != 0) {
        std::string bit_unit;
        text += " [" + format(8.0L * static_cast<long double>(bytes) / span, bit_unit) + " " + bit_unit + "bps]";
    }
    return text;
}

std::string get_utc_timestamp(time_t t)
{
    // Zero stands for the current time, so the epoch itself cannot be printed.
    if (t == 0)
        t = std::time(nullptr);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[64];
    // On 0 the contents of the buffer are unspecified, so it must not be returned.
    if (std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return std::string();
    return text;
}

time_t get_boot_timestamp()
{
    // Zeroed first, so that a failed sysinfo call yields the current time rather than garbage.
    struct sysinfo info {};
    sysinfo(&info);
    return std::time(nullptr) - info.uptime;
}

std::string get_approximate_time(time_t t, time_t now)
{
    if (now == 0)
        now = std::time(nullptr);
    if (now < t)
        return "unknown";
    const long long d = static_cast<long long>(now - t);
    if (d <= 120)
        return std::to_string(d) + " second" + (d == 1 ? "" : "s");
    // Rounds down to whole minutes. At least 121 seconds get here, so the smallest answer is "2
    // minutes" and no singular is needed.
    if (d <= 7200)
        return std::to_string(d / 60) + " minutes";

    struct Step {
        long long bound;
        double divisor;
        const char* unit;
    };
    // Average months and years, so that long uptimes do not drift with the calendar.
    static const Step steps[] = {
        {172800, 3600, " hours"},
        {1209600, 86400, " days"},
        {5259492, 604800, " weeks"},
        {63113904, 2629746, " months"},
        {157784760, 31556952, " years"},
    };
    // The first bound that fits wins, so the rows must stay in ascending order. 200000 seconds
    // exceed the 172800 of the hours row and become 200000 / 86400 = "2.3 days".
    for (const Step& s : steps) {
        if (d <= s.bound) {
            std::ostringstream os;
            os << std::fixed << std::setprecision(1) << static_cast<double>(d) / s.divisor << s.unit;
            return os.str();
        }
    }
    return "more than 5 years";
}

std::string to_hex_string(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    // The high half of each byte comes first, the order from_hex_string expects: 0x2f becomes
    // "2f".
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0f];
    }
    return text;
}

namespace {
// Does not check its argument: the caller must pass a hex digit, which the pattern in
// from_hex_string ensures.
int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}
}  // namespace

// Writes to out only after both checks have passed, so a throw leaves the buffer untouched. A
// length of 0 always throws, because the pattern demands at least one digit.
void from_hex_string(uint8_t* out, size_t length, std::string text)
{
    // The text is often a secret (key, IV): it never goes into the messages below.
    static const boost::regex hex_re("^\\s*([A-Fa-f0-9]+)\\s*$");
    boost::smatch m;
    if (!boost::regex_match(text, m, hex_re))
        throw_invalid_argument(__PRETTY_FUNCTION__, -1, "Not a valid " + std::to_string(length) + "-byte hex string");
    const std::string digits = m[1].str();
    if (digits.size() != 2 * length)
        throw_invalid_argument(__PRETTY_FUNCTION__, -1,
                               "Expected " + std::to_string(2 * length) + " hex bytes, but found " +
                                   std::to_string(digits.size()));
    // Two digits make one byte: "2f" gives 2 * 16 + 15 = 47.
    for (size_t k = 0; k < length; ++k)
        out[k] = static_cast<uint8_t>(hex_digit_value(digits[2 * k]) * 16 + hex_digit_value(digits[2 * k + 1]));
}

namespace {
// Each byte takes three characters, so a full row of 32 fills 96. Padding to that width keeps the
// text column aligned when the last row is shorter.
void hex_row(std::ostringstream& os, const uint8_t* data, size_t offset, size_t count)
{
    std::ostringstream bytes;
    std::string chars;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = data[offset + i];
        bytes << ' ' << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b);
        chars += (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
    }
    // Number base and alignment stick to a stream, so both are set back here; otherwise the row
    // counts that hex_out prints later would come out in hex.
    os << '\n'
       << std::hex << std::setw(4) << std::setfill(' ') << offset << std::dec << ':' << std::left << std::setw(96)
       << bytes.str() << std::right << " - " << chars;
}
}  // namespace

// Shortens a long dump by leaving out its middle. With max_rows 4 and 320 bytes, head is 64 and
// (320 - 128) / 32 = 6 rows are skipped: offsets 0 and 32 are printed, then 256 and 288. A
// max_rows of 1 or less prints everything.
std::string hex_out(const uint8_t* data, size_t length, int max_rows)
{
    std::ostringstream os;
    os << "number of bytes: " << length;
    const size_t row = 32;
    size_t head = 0;
    size_t skipped_rows = 0;
    if (max_rows > 1 && length > (static_cast<size_t>(max_rows) + 2) * row) {
        head = static_cast<size_t>(max_rows) * 16;
        skipped_rows = (length - static_cast<size_t>(max_rows) * row) / row;
    }
    for (size_t offset = 0; offset < length;) {
        // The test of skipped_rows matters: without it a full dump would match head at offset 0,
        // advance by nothing and loop forever.
        if (skipped_rows > 0 && offset == head) {
            os << "\n  --: ...skipping " << skipped_rows << " rows (" << skipped_rows * row << " bytes)...";
            offset += skipped_rows * row;
            continue;
        }
        const size_t count = std::min(row, length - offset);
        hex_row(os, data, offset, count);
        offset += count;
    }
    return os.str();
}

namespace {
const char* const white_space = " \t\n\v\f\r";
}

std::string& trim(std::string& text)
{
    // Finds nothing when the text is empty or all white space. Past that case a character to keep
    // exists, so the search from the front below cannot fail.
    const size_t last = text.find_last_not_of(white_space);
    if (last == std::string::npos) {
        text.clear();
        return text;
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(white_space));
    return text;
}

std::string trim(const std::string& text)
{
    std::string copy(text);
    // The copy is not const, so this picks the overload that trims in place, not this function
    // again.
    trim(copy);
    return copy;
}

std::string ipset_to_string(const std::set<IPv4>& addresses)
{
    std::string text;
    for (const IPv4& a : addresses) {
        if (!text.empty())
            text += ", ";
        text += a.to_string();
    }
    return text;
}

// Expects the value in host byte order. Other types are shown in decimal: 0x8100 gives "unknown
// (33024)".
std::string proto_to_string(unsigned short ethertype)
{
    switch (ethertype) {
    case 0x0800: return "ipv4";
    case 0x86DD: return "ipv6";
    case 0x0806: return "arp";
    default: return "unknown (" + std::to_string(ethertype) + ")";
    }
}

std::string mode_to_string(EMode mode)
{
    switch (mode) {
    case EMode::client: return "client";
    case EMode::server: return "server";
    default: return "unknown";
    }
}

// A last line without a line feed gains one, so the result can be a byte longer than the file.
// Callers cannot tell an unreadable file from an empty one.
std::string read_file(const std::string& path)
{
    QLOG(trace) << "reading " << path;
    std::string text;
    size_t lines = 0;
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
        text += line;
        text += '\n';
        ++lines;
    }
    QLOG(trace) << "read " << lines << " lines (" << text.size() << " bytes) from " << path;
    return text;
}

bool write_all(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The suffix keeps the temporary file in the directory of its target, since rename cannot cross
// file systems. Writers of one path within a process share the name and must not overlap.
std::string temporary_file_name(const std::string& path) { return path + "_" + std::to_string(getpid()); }

bool write_file(const std::string& path, const std::string& text)
{
    const size_t line_count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    QLOG(trace) << "writing " << line_count << " lines (" << text.size() << " bytes) to " << path;
    const std::string tmp = temporary_file_name(path);

    // The replacement keeps the permissions of what it replaces (a world-readable hosts file
    // must stay world-readable whatever our umask is).
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;

    // A newly created file is readable by its owner alone until the content is complete and
    // fchmod, which ignores the umask, sets the final mode. O_TRUNC discards leftovers under the
    // same name.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        QLOG(error) << "error opening " << tmp << " for writing: " << std::strerror(errno);
        return false;
    }
    // Both the failure flag and the verb for the log message. Each step runs only if those before
    // it succeeded, and fsync comes before the rename so that path does not come to name data that
    // is still unwritten.
    const char* failed_step = nullptr;
    if (!write_all(fd, text))
        failed_step = "writing";
    else if (::fchmod(fd, mode) != 0)
        failed_step = "setting permissions of";
    else if (::fsync(fd) != 0)
        failed_step = "flushing";
    // Saved at once, because close may overwrite errno. The close below runs even after a failure,
    // and the first failure is the one reported.
    int saved_errno = errno;
    // A failed close can mean lost data (for example on network file systems), so it counts too.
    if (::close(fd) != 0 && !failed_step) {
        failed_step = "closing";
        saved_errno = errno;
    }
    if (failed_step) {
        QLOG(error) << "error " << failed_step << " " << tmp << ": " << std::strerror(saved_errno) << " -- " << path
                    << " left unchanged";
        ::unlink(tmp.c_str());
        return false;
    }
    // Swaps the name in one step: readers open either the old content or the new.
    const int rc = std::rename(tmp.c_str(), path.c_str());
    if (rc != 0) {
        QLOG(error) << "error renaming " << tmp << " to " << path << " (rc=" << rc << ")";
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Both ends are included in the range. Calls share one generator without a lock, so they must not
// overlap between threads.
int get_random(int min, int max)
{
    if (min > max)
        throw_invalid_argument(__PRETTY_FUNCTION__, -1,
                               "min value should be smaller than max value (min=" + std::to_string(min) +
                                   ", max=" + std::to_string(max) + ")");
    if (min == max)
        return min;
    // Seeded once, on the first call that gets this far. The srand call also resets the sequence
    // of std::rand for the whole process.
    static std::minstd_rand0 engine([] {
        unsigned int seed = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed)) != 1)
            seed = static_cast<unsigned int>(std::random_device{}());
        std::srand(seed);
        // The modulus is that of minstd_rand0, which multiplies its state and would stay at 0
        // forever, hence the 1 in its place.
        const unsigned long r = static_cast<unsigned long>(std::rand()) % 2147483647UL;
        return static_cast<std::minstd_rand0::result_type>(r == 0 ? 1 : r);
    }());
    std::uniform_int_distribution<int> distribution(min, max);
    return distribution(engine);
}

void parse_network_and_mask(const std::string& text, IPv4& network, IPv4& netmask)
{
    static const boost::regex network_re("^([0-9\\.]+)(\\/([0-9]{0,2}))?$");
    boost::smatch m;
    if (!boost::regex_match(text, m, network_re))
        throw_invalid_argument(__PRETTY_FUNCTION__, -1,
                               "failed to parse network+netmask parameter \"" + printable(text) + "\".");
    const std::string address = m[1].str();
    IPv4 parsed;
    if (!IPv4::parse(address, parsed))
        throw_invalid_argument(__PRETTY_FUNCTION__, -1,
                               "failed to parse network argument \"" + address + "\": " + std::strerror(EINVAL));
    // Set before the remaining checks, so after an exception callers must not rely on their old
    // value of network.
    network = parsed;
    const std::string prefix = m[3].str();
    if (!prefix.empty() && prefix != "24")
        throw_invalid_argument(__PRETTY_FUNCTION__, -1, "netmask must be /24 (other options not yet supported)");
    netmask = IPv4(0xFFFFFF00u);
    if ((network.to_uint() & netmask.to_uint()) != network.to_uint())
        throw_invalid_argument(__PRETTY_FUNCTION__, -1,
                               "netmask " + netmask.to_string() + " cannot be used with the network " +
                                   network.to_string());
    QLOG(info) << "parse " << text << ": network is " << network << ", netmask is " << netmask;
}

namespace {
// Tries the sources from the most readable to the most basic: the quoted PRETTY_NAME, the first
// non-empty line of /etc/issue, then uname. Each is used only if the name is still blank after
// trimming.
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
            // getline removes only the line feed. Without a carriage return find gives npos and
            // substr keeps the whole line.
            line = line.substr(0, line.find('\r'));
            if (!line.empty()) {
                name = line;
                break;
            }
        }
    }
    if (trim(name).empty()) {
        // pclose runs on every way out of the block and waits for the command; the pointer skips
        // it when popen returned null.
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
    // An empty result is not kept, so the next call searches again.
    if (cached.empty())
        cached = os_name_from_release_files();
    QLOG(debug) << "operating system: \"" << cached << "\"";
    return cached;
}

}  // namespace QEL
