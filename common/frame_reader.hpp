#pragma once
// Takes whole messages out of the bytes a link's socket delivered: one read may bring many
// messages, or part of one. No I/O here; the message layer reads into space() and calls next().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "messages.hpp"
#include "net_buffer.hpp"

namespace QEL {

// Result of checking a freshly decrypted header block.
struct HeaderCheck {
    bool ok;
    std::string error;  // the log text when not ok
    // A peer with another key is the likely cause: the caller says where the key is set up.
    bool key_suspect;
    size_t body_bytes;  // bytes still to read after the 16-byte header block
};
HeaderCheck check_header(const CommHeader1& h);

class FrameReader {
public:
    // Room for many messages per read; a message never exceeds one NetBuffer.
    static constexpr size_t CAPACITY = 32 * 1024;

    enum class Status { need_more, message, bad_header };

    FrameReader();

    // Where the next read may put bytes; never smaller than one whole message.
    BufferView space();
    // `n` bytes were put at the start of space().
    void commit(size_t n);
    // Takes the next complete message into `out`: its encrypted form (the padded ciphertext)
    // with the plain header already in the related buffer, so `out.get(fully_decrypted)`
    // decrypts only the rest. `out` is reused (cleared) whatever the result. bad_header: `check`
    // says why; the link's stream cannot be followed any further.
    Status next(NetBuffer& out, HeaderCheck& check);

    // The bytes delivered and not taken yet (after bad_header: starting with the bad one).
    BufferView unread() { return BufferView{bytes_.get() + begin_, end_ - begin_}; }
    // A header was taken and its message is not complete yet.
    bool in_message() const { return header_taken_; }
    // Bytes of the current message's body that the header announced, and those already here.
    size_t body_expected() const { return body_bytes_; }
    size_t body_buffered() const;

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool header_taken_ = false;
    uint8_t header_plain_[16];
    size_t body_bytes_ = 0;
};

}  // namespace QEL
