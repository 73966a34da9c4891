#pragma once
// A message in one of its forms, paired with its other form. A pair is one unit of ownership:
// deleting either member deletes both.

#include <cstddef>
#include <cstdint>
#include <string>

namespace QEL {

constexpr size_t NET_BUFFER_SIZE = 2048;
// The first cipher block of a message, which holds its header.
constexpr size_t HEADER_BYTES = 16;

// A (pointer, size) view handed to the socket reads; always into the buffer's own data.
struct BufferView {
    uint8_t* data;
    size_t size;
};

class NetBuffer {
public:
    // A fixed underlying type: a stray value read from a message is a checked bad value, not undefined.
    enum EType : int { invalid = 0, encrypted = 1, partially_decrypted = 2, fully_decrypted = 3 };

    size_t length = 0;
    NetBuffer* related = nullptr;
    EType type;
    uint8_t data[NET_BUFFER_SIZE];
    const BufferView whole_view;
    const BufferView body_view;

    // While recycling is on (a hull runs), freed buffers go to a per-thread free list and new
    // ones come from it: a message then costs no heap allocation. Turning it off returns the
    // list's memory to the heap.
    static void* operator new(size_t size);
    static void operator delete(void* p) noexcept;
    static void recycle_freed_buffers(bool on);

    explicit NetBuffer(EType type);
    // An unpaired copy of `other`'s type, length and bytes.
    NetBuffer(const NetBuffer& other);
    NetBuffer& operator=(const NetBuffer&) = delete;
    ~NetBuffer();

    void clone(const NetBuffer& other);
    void clear(bool also_related);
    void clear(EType type);
    std::string name() const;
    std::string name(EType type) const;
    // Returns the (reused or new) related buffer, now of form `type`. Owned by the pair.
    NetBuffer* create_related_buffer(EType type);
    // Unpairs the partner and hands it to the caller (null when there is none): a relayed
    // message's ciphertext then goes on to its link as it arrived, without a copy.
    NetBuffer* take_related();
    // The member of the pair holding form `type`, running the cipher when needed.
    NetBuffer* get(EType type);
    bool lengths_are_valid();
};

size_t number_of_pkcs_padding_bytes(const size_t& n);
size_t length_including_pkcs_padding(const size_t& n);

}  // namespace QEL
