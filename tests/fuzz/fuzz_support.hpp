#pragma once
// Shared pieces of the fuzz targets: a private view of the files that handlers write, silent
// logging, the fixed cipher, and links fed with bytes the way the message layer reads a socket.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "hull.hpp"
#include "proto_client.hpp"

namespace QEL {
class ServerHull;
namespace fuzz {

using test::Bytes;

// Once per process: a private mount namespace whose /etc is a copy of the real one and whose
// /var/cache and /var/log are empty (handlers rewrite /etc/hosts and the cache file), and log
// records formatted into nothing. Aborts when any of it fails: a fuzz run must never reach the
// machine's own files.
void setup_process();
// Replaces every log sink (the first hull adds the console sink) by one that discards.
void silence_logging();
// Keys the process cipher with a fixed key; needed after every hull's construction, since
// the previous hull's destruction reset it.
void key_cipher();
// What every message target does to a hull it just built: silent logging, the fixed cipher,
// a fixed own uuid and the overlay network 192.168.43.0/24.
void prepare_hull(Hull& hull);
// A server as the server targets start from: prepared as above, with its address pool.
std::unique_ptr<ServerHull> new_server();

// The fuzz input read front to back; reading past its end gives zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    uint8_t byte();
    uint16_t be16();
    // Up to `n` bytes (fewer at the end of the input).
    Bytes take(size_t n);

private:
    const uint8_t* p_;
    size_t left_;
};

// Delivers `wire` to the link as its socket reads would (as many reads as the link's reader
// has room for) and lets the message layer take every complete message out and handle it.
// Stops when the link fails.
void deliver(Hull& hull, const TConnPtr& link, const Bytes& wire);

// Plays a stream of records against the links; each record is
//   link index, kind, then by kind:
//   0: a well-formed hello2 (uuid: one of `known` or 16 input bytes; mode byte),
//   1: 16-bit length and that much plaintext, padded and encrypted as a program does,
//   2: 16-bit length and that much raw ciphertext,
//   3: 16-bit length and that much plaintext encrypted without padding (its own bytes decide it);
// `before` (when given) is called with the index of the link about to get the record; then
// the link's complete messages are taken out and handled.
void play_records(Hull& hull, std::vector<TConnPtr>& links, const std::vector<UUID>& known, Input& in,
                  const std::function<void(size_t)>& before = nullptr);

// A link with an open (unconnected) socket, so that a peer on it counts as fully active.
TConnPtr open_link(bool direct);

}  // namespace fuzz
}  // namespace QEL
