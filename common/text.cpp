/*
 * Turns numbers, times, bytes and addresses into text for people and logs, and parses hex strings
 * and network parameters back. The functions keep no state between calls and mostly stand alone;
 * format() is the shared base of the size and rate texts, and hex_row() draws the rows of
 * hex_out(). The two parsers report bad input by throwing, while the formatters return a text for
 * what they cannot express, such as "unknown".
 */
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>

#include <boost/regex.hpp>

#include "logging.hpp"

namespace QEL {

// b / 1000 is the size of the chosen unit and i its place, 0 for none. For 501 the first round
// passes 500, giving b = 1000000 and i = 1, so 501 / 1000 prints as "0.50" with unit "K"; 500
// itself stays "500.00" with an empty unit. The limit of 8 keeps the index inside the letters, so
// larger values stay in Y.
std::string format(const long double& value, std::string& unit)
{
    static const char* const units = "KMGTPEZY";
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

// 1 gives "1.00 Byte" and 2500 gives "2.50 KBytes"; the plural follows the raw count, not the
// scaled number.
std::string format_bytes(const uint64_t& bytes)
{
    std::string unit;
    std::string text = format(static_cast<long double>(bytes), unit);
    return text + " " + unit + "Byte" + (bytes == 1 ? "" : "s");
}

std::string format_bps(const uint64_t& bytes, int seconds)
{
    // A rate over no time at all is meaningless; read it as one second rather than divide by zero.
    const long double span = seconds > 0 ? seconds : 1;
    std::string unit;
    std::string text = format(static_cast<long double>(bytes) / span, unit) + " " + unit + "Bps";
    // Bits choose their unit on their own: 1000 bytes in 10 seconds read "100.00 Bps [0.80 Kbps]".
    // With no bytes the bracket is left out.
    if (bytes != 0) {
        std::string bit_unit;
        text += " [" + format(8.0L * static_cast<long double>(bytes) / span, bit_unit) + " " + bit_unit + "bps]";
    }
    return text;
}

std::string get_utc_timestamp(time_t t)
{
    // 0 stands for the current time here, so a caller whose 0 means "never" must test for it
    // first.
    if (t == 0)
        t = std::time(nullptr);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[64];
    if (std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return std::string();
    return text;
}

std::string get_approximate_time(time_t t, time_t now)
{
    if (now == 0)
        now = std::time(nullptr);
    // A time ahead of `now`, as after the clock was set back, has no sensible age.
    if (now < t)
        return "unknown";
    const long long d = static_cast<long long>(now - t);
    if (d <= 120)
        return std::to_string(d) + " second" + (d == 1 ? "" : "s");
    // Whole minutes, cut off: 121 seconds read "2 minutes". At least two are left here, so the
    // plural always fits.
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
    // The first bound that is large enough wins, so the steps must stay in rising order. Each
    // bound but the last is about two of the next unit: 172800 seconds still read "48.0 hours",
    // one more reads "2.0 days". That is why no singular is needed.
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
    for (size_t i = 0; i < length; ++i) {
        // The high half of the byte goes first and zeros are kept, so 10 becomes "0a" and the text
        // has exactly two digits per byte.
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0f];
    }
    return text;
}

namespace {
// Does not check its input: anything else than 0-9 and a-f is taken as A-F. The pattern in
// from_hex_string() guarantees that.
int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}
}  // namespace

// Wants exactly two digits for each of the `length` bytes; white space is accepted around them but
// not between. Both checks come before the first write, so `out` is untouched when this throws.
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
    // Two digits make one byte: "1f" is 1 * 16 + 15 = 31.
    for (size_t k = 0; k < length; ++k)
        out[k] = static_cast<uint8_t>(hex_digit_value(digits[2 * k]) * 16 + hex_digit_value(digits[2 * k + 1]));
}

namespace {
void hex_row(std::ostringstream& os, const uint8_t* data, size_t offset, size_t count)
{
    std::ostringstream bytes;
    std::string chars;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = data[offset + i];
        // Without the cast the byte would be printed as a character. setw lasts for one output
        // only and so is given again for each byte.
        bytes << ' ' << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b);
        chars += (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
    }
    // 96 columns are 32 bytes of three characters each, so the text column of a short last row
    // lines up with the rows above. The stream is shared between rows, hence the return to decimal
    // and right alignment.
    os << '\n'
       << std::hex << std::setw(4) << std::setfill(' ') << offset << std::dec << ':' << std::left << std::setw(96)
       << bytes.str() << std::right << " - " << chars;
}
}  // namespace

std::string hex_out(const uint8_t* data, size_t length, int max_rows)
{
    std::ostringstream os;
    os << "number of bytes: " << length;
    const size_t row = 32;
    size_t head = 0;
    size_t skipped_rows = 0;
    // Rows are left out only when at least two can go. With max_rows 4 and 320 bytes, head is 64
    // and skipped_rows is (320 - 128) / 32 = 6: the rows at 0 and 32 are printed, 192 bytes are
    // skipped, and the rows at 256 and 288 follow. A max_rows of 1 or less prints everything.
    if (max_rows > 1 && length > (static_cast<size_t>(max_rows) + 2) * row) {
        head = static_cast<size_t>(max_rows) * 16;
        skipped_rows = (length - static_cast<size_t>(max_rows) * row) / row;
    }
    for (size_t offset = 0; offset < length;) {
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

// Changes the string itself and returns it. The end is cut first; the early return for blank text
// ensures that the second search finds a character.
std::string& trim(std::string& text)
{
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
    // `copy` is not const, so this picks the overload above that works in place and does not call
    // itself.
    trim(copy);
    return copy;
}

// The order is that of the set, not of insertion; an empty set gives an empty text.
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

// Expects the value in host byte order; an unknown one is shown in decimal.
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

}  // namespace QEL
