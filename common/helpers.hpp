#pragma once
// Formatting, time, hex, file and parsing helpers. No state except get_random's generator
// and get_os_name's cache.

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
time_t get_boot_timestamp();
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
std::string get_qel_conf_template();

// Lines of the file, each ending in "\n"; empty when unreadable.
std::string read_file(const std::string& path);
// The temporary file that replaces `path`: named per process, so that two programs replacing
// the same file never write into one temporary file.
std::string temporary_file_name(const std::string& path);
// Replaces `path` through a temporary file and a rename; never leaves a partial file behind.
// Returns false (after logging) when the original was left alone.
bool write_file(const std::string& path, const std::string& text);
// Writes all of `text` to `fd`, resuming after short writes; false with errno set on failure.
bool write_all(int fd, const std::string& text);

int get_random(int min, int max);
// Throws std::invalid_argument for anything but a /24 network without host bits.
void parse_network_and_mask(const std::string& text, IPv4& network, IPv4& netmask);
std::string get_os_name();

}  // namespace QEL
