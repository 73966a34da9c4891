#include "frame_reader.hpp"

#include <algorithm>
#include <cstring>

#include "messages.hpp"

namespace QEL {

HeaderCheck check_header(const CommHeader1& h)
{
    HeaderCheck r{false, "", false, 0};
    if (h.protocol_version != PROTOCOL_VERSION) {
        r.error = "peer is using QEL protocol v" + std::to_string(h.protocol_version) +
                  " which is not compatible with our own QEL protocol v" + std::to_string(PROTOCOL_VERSION);
        // A peer with another key decrypts to a random version byte far more often than to a bad type.
        r.key_suspect = true;
        return r;
    }
    const unsigned t = h.comm_type;
    if (t < 1 || t > 7) {
        r.error = "invalid communication type: #" + std::to_string(t);
        r.key_suspect = true;
        return r;
    }
    // 2047 is the largest message: 2048 bytes would pad to 2064, more than a buffer holds.
    const size_t size = h.size_of_packet();
    if (size <= 16 || size > MAX_MESSAGE_SIZE) {
        r.error = "invalid number of bytes in communication command: " + std::to_string(size);
        return r;
    }
    r.ok = true;
    r.body_bytes = length_including_pkcs_padding(size) - 16;
    return r;
}

FrameReader::FrameReader() { std::memset(header_plain_, 0, sizeof(header_plain_)); }

BufferView FrameReader::space()
{
    // Taken when first read into: a link still in its TLS handshake holds none.
    if (!bytes_)
        bytes_.reset(new uint8_t[CAPACITY]);
    if (begin_ == end_) {
        begin_ = 0;
        end_ = 0;
    } else if (CAPACITY - end_ < NET_BUFFER_SIZE) {
        // What is left is part of one message (under one buffer): move it to the front.
        std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return BufferView{bytes_.get() + end_, CAPACITY - end_};
}

void FrameReader::commit(size_t n) { end_ += std::min(n, CAPACITY - end_); }

size_t FrameReader::body_buffered() const
{
    if (!header_taken_)
        return 0;
    const size_t held = end_ - begin_ - HEADER_BYTES;
    return held < body_bytes_ ? held : body_bytes_;
}

FrameReader::Status FrameReader::next(NetBuffer& out, HeaderCheck& check)
{
    const size_t held = end_ - begin_;
    const uint8_t* at = bytes_.get() + begin_;
    out.clear(NetBuffer::encrypted);
    if (!header_taken_) {
        if (held < HEADER_BYTES)
            return Status::need_more;
        // The header block is decrypted once, here; the body is decrypted later from where it ends.
        std::memcpy(out.data, at, HEADER_BYTES);
        out.length = HEADER_BYTES;
        const NetBuffer* plain = out.get(NetBuffer::partially_decrypted);
        check = check_header(*reinterpret_cast<const CommHeader1*>(plain->data));
        if (!check.ok)
            return Status::bad_header;
        std::memcpy(header_plain_, plain->data, HEADER_BYTES);
        body_bytes_ = check.body_bytes;
        header_taken_ = true;
    }
    const size_t total = HEADER_BYTES + body_bytes_;
    if (held < total)
        return Status::need_more;

    std::memcpy(out.data, at, total);
    out.length = total;
    NetBuffer* header = out.create_related_buffer(NetBuffer::partially_decrypted);
    std::memcpy(header->data, header_plain_, HEADER_BYTES);
    header->length = HEADER_BYTES;
    begin_ += total;
    header_taken_ = false;
    body_bytes_ = 0;
    return Status::message;
}

}  // namespace QEL
