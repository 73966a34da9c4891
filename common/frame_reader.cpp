#include "frame_reader.hpp"

#include <algorithm>
#include <cstring>

#include "messages.hpp"

namespace QEL {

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

FrameReader::Status FrameReader::next(NetBuffer& out, const std::string& conf_filename, HeaderCheck& check)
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
        check = check_header(*reinterpret_cast<const CommHeader1*>(plain->data), conf_filename);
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
