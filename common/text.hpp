#pragma once
// Texts of values for log lines, files and messages: quantities, times, hex, names, and the
// network parameter read back from its text. No state, no I/O.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>

#include "types.hpp"

namespace QEL {

std::string format(const long double& value, std::string& unit);
std::string format_bytes(const uint64_t& bytes);
std::string format_bps(const uint64_t& bytes, int seconds);

std::string get_utc_timestamp(time_t t);
// `now` defaults to the current time; tests pass their own.
std::string get_approximate_time(time_t t, time_t now = 0);

std::string to_hex_string(const uint8_t* data, size_t length);
// Throws std::invalid_argument unless `text` holds exactly 2*length hex digits (white space around allowed).
void from_hex_string(uint8_t* out, size_t length, std::string text);
std::string hex_out(const uint8_t* data, size_t length, int max_rows);

std::string& trim(std::string& text);
std::string trim(const std::string& text);
std::string ipset_to_string(const std::set<IPv4>& addresses);
std::string proto_to_string(unsigned short ethertype);
std::string mode_to_string(EMode mode);

// Throws std::invalid_argument for anything but a /24 network without host bits.
void parse_network_and_mask(const std::string& text, IPv4& network, IPv4& netmask);

}  // namespace QEL
