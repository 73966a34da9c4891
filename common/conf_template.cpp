/*
 * Holds the text of a blank configuration file as one constant array and gives it out in two
 * forms: a pointer with its length, or a std::string copy built from those two. Nothing here
 * parses the text or opens a file. The options, their defaults and their limits are described in
 * plain words inside the text, and nothing ties them to the constants in the code, so a changed
 * default has to be changed here by hand as well.
 */
#include "conf_template.hpp"

#include <string>


namespace QEL {

// Every name and value in the examples below is made up (documentation addresses, example
// domains, patterned hex) so that nobody mistakes one for a working setting.
namespace {
// Raw string: quotes, backslashes and line breaks count as they stand, and only the closing
// delimiter with the word TEMPLATE ends it, so that sequence must not occur inside. The text
// begins right after the opening parenthesis, without a blank first line, and ends without a
// newline: a setting appended directly would continue the last comment line and be lost in it. A
// line without a leading # is a live setting, for example port=43439, while #link_timeout=30 only
// shows one. The lengths given for IV and key follow from Cipher's iv[16] and key[32], two
// hexadecimal characters per byte: 32 and 64.
const char template_text[] = R"TEMPLATE(# GRAPHVIZ
# The server can write a diagram of the network, with its traffic statistics,
# every 5 minutes. The file is in Graphviz format and can be rendered as a PNG
# image with the usual Graphviz tools, for example:
#   circo -Tpng /var/log/qel_network.gv -o /var/www/html/qel_network.png
# (server only)
graphviz=/var/log/qel_network.gv


# ADDRESS_LEASE_DAYS
# How many days a client may stay away before its overlay address can go to a
# new client. The address is only given back when a new client needs one and
# no other address is free; the client that has been away longest goes first,
# and the server logs it. Clients away this long are also forgotten in the
# statistics and the network diagram (their address stays reserved for them
# until it is needed). 0 keeps every address for good (a new client is then
# refused once all 254 addresses have been handed out). The default is 30.
# (server only)
#address_lease_days=30


# LINK_SECURITY
# How the links between the programs are protected. With "none" every message
# is encrypted with the cipher values below but not authenticated, which suits
# a network you already trust. With "tls" every link runs TLS 1.3 keyed by the
# cipher values below: records are authenticated and numbered, so nobody on
# the path can read, change, repeat or replay them; use it on links that cross
# the open Internet. Every host of one overlay must use the same value. The
# default is none.
# (client and server)
#link_security=tls


# LINK_TIMEOUT
# Seconds after which a link whose path went silent (keepalive probes or data
# left unanswered) fails: a client then sends through the server or connects
# again. 0 keeps the system's own TCP timing (hours); any other value is at
# least 2. The default is 30.
# (client and server)
#link_timeout=30


# LOG
# Changes the location of the log file (by default it is written under
# /var/log/). Examples:
#   log=/var/log/qel_client.log      (on a client)
#   log=/var/log/qel_server.log      (on the server)
# (client and server)
#log=/var/log/qel_client.log


# METRICS_FILE
# Writes the statistics counters, the links and each peer's traffic every 60
# seconds in the Prometheus text format, for example into the folder of
# node_exporter's textfile collector. A file name must be given; a client and
# a server on one host need different names. Examples:
#   metrics_file=/var/lib/prometheus/node-exporter/qel_client.prom  (on a client)
#   metrics_file=/var/lib/prometheus/node-exporter/qel_server.prom  (on the server)
# (client and server)
#metrics_file=/var/lib/prometheus/node-exporter/qel_client.prom


# NETWORK
# The range from which addresses are assigned to the clients. It must be a
# 24-bit network. Examples:
#   network=192.168.43.0/24
#   network=10.99.7.0/24
# (server only)
network=192.168.43.0/24


# PORT
# The TCP port that the server binds and that the clients connect to.
# The default is 43439.
# (client and server)
port=43439


# SCORECARD
# Records statistics every 60 seconds in a file that can be sourced by shell
# scripts, for example to draw graphs or to run health checks. A file name
# must be given. Examples:
#   scorecard=/var/log/qel_client.stats      (on a client)
#   scorecard=/var/log/qel_server.stats      (on the server)
# (client and server)
scorecard=/var/log/qel.stats


# SEQUENTIAL
# Assigns client addresses in order (.1, .2, .3 ...) until the pool is used up,
# instead of choosing one similar to the address of the host's normal network
# interface. The option takes no parameter and is written "sequential=".
# (server only)
#sequential=


# SERVER
# Where the client finds the server: an IP address or a host name. Several
# servers may be listed, separated by a blank or a comma; the client tries
# each of them.
# (client only)
#server=203.0.113.45 qel-hub.example.net


# SOCKET_BUFFER
# The send and receive buffer size in bytes of every link. 0, the default,
# lets the kernel size them with each link's round trip, which links across
# the Internet need to be fast; a small value only helps a host short of
# memory that has very many links.
# (client and server)
#socket_buffer=0


# STATS
# Writes a statistics record into the log every 60 seconds. This makes the log
# grow quickly, which is why it is off by default. The option takes no
# parameter and is written "stats=".
# (client and server)
stats=


# CIPHER_IV and CIPHER_KEY
# Traffic between the clients and the server is encrypted. The values are
# generated randomly by the server and must be copied by hand to every client:
# they must be identical everywhere. The IV is 128 bits (32 hexadecimal
# characters) and the key is 256 bits (64 hexadecimal characters).
# Example (fake values -- do NOT use them):
#   cipher_iv=0123456789abcdef0123456789abcdef
#   cipher_key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
# The server appends random values to this file when it first runs.


# CLIENT_UUID and SERVER_UUID
# The UUIDs identify each device and must be unique, so they must not be copied
# from one computer to another. They are generated at the first start and
# appended to this file. Examples:
#   client_uuid=01234567-89ab-cdef-0123-456789abcdef
#   server_uuid=fedcba98-7654-3210-fedc-ba9876543210)TEMPLATE";
}  // namespace

// Both are constant-initialised, so they are usable even during static initialisation.
const char* const qel_conf_template = template_text;
// sizeof counts the terminating NUL of the array, hence the 1 taken off: for "ab" it gives 3, and
// the length is 2. It has to be applied to template_text, the array; on the pointer
// qel_conf_template it would give the size of a pointer.
const size_t qel_conf_template_len = sizeof(template_text) - 1;

// Builds a new string on each call, so a caller may edit or extend its copy without touching the
// template. Passing the length saves a search for the terminating NUL and keeps the result equal
// to qel_conf_template_len characters.
std::string get_qel_conf_template() { return std::string(qel_conf_template, qel_conf_template_len); }

}  // namespace QEL
