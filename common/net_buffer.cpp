/*
 * Gives each message a fixed buffer that can be paired with its other form, and converts between
 * the forms on request. A conversion goes through get(), which answers from the pair if it can and
 * otherwise calls Cipher; create_related_buffer() makes or reuses the partner. Both members point
 * at each other, so whatever links or unlinks a pair must change both pointers. Memory comes from
 * a per-thread free list while recycling is on in that thread, and from the heap otherwise.
 * lengths_are_valid() checks a pair against the packet size in its header and the padding rule at
 * the end.
 */
#include "net_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cipher.hpp"
#include "logging.hpp"
#include "messages.hpp"

namespace QEL {

namespace {
constexpr size_t BLOCK_BYTES = 16;

bool satisfies(NetBuffer::EType have, NetBuffer::EType want)
{
    // A fully decrypted message also answers for its header.
    return have == want || (have == NetBuffer::fully_decrypted && want == NetBuffer::partially_decrypted);
}

bool is_decrypted(NetBuffer::EType t) { return t == NetBuffer::partially_decrypted || t == NetBuffer::fully_decrypted; }

// Enough for the queues of a busy relay (a hundred links each with a few dozen frames on their
// way, about 2,000 at once, and as many read but not yet queued); more than this after a burst
// goes back to the heap. At most about 8.5 MB kept.
constexpr size_t MAX_FREE_BUFFERS = 4096;

// Per thread, so turning recycling on in one thread leaves allocation in the others on the plain
// heap.
thread_local bool recycling = false;

// Set when this thread's list has been destroyed: buffers freed later (by static objects at
// exit) go straight back to the heap.
thread_local bool free_list_gone = false;

// Holds raw memory whose NetBuffer destructor has already run, so the blocks are freed with the
// global operator delete and not destroyed again.
struct FreeList {
    std::vector<void*> blocks;
    // Reserving the full limit up front means a later push_back never has to allocate, which
    // matters inside the noexcept operator delete.
    FreeList() { blocks.reserve(MAX_FREE_BUFFERS); }
    ~FreeList()
    {
        for (void* p : blocks)
            ::operator delete(p);
        free_list_gone = true;
    }
};

FreeList* free_list()
{
    if (free_list_gone)
        return nullptr;
    // Built on a thread's first call, and destroyed when that thread ends.
    thread_local FreeList list;
    return &list;
}
}  // namespace

void* NetBuffer::operator new(size_t size)
{
    FreeList* list = recycling ? free_list() : nullptr;
    // The list holds blocks of exactly this size, so a request for another size goes to the heap.
    if (list && size == sizeof(NetBuffer) && !list->blocks.empty()) {
        void* p = list->blocks.back();
        list->blocks.pop_back();
        return p;
    }
    return ::operator new(size);
}

void NetBuffer::operator delete(void* p) noexcept
{
    if (!p)
        return;
    FreeList* list = recycling ? free_list() : nullptr;
    if (list && list->blocks.size() < MAX_FREE_BUFFERS)
        list->blocks.push_back(p);
    else
        ::operator delete(p);
}

void NetBuffer::recycle_freed_buffers(bool on)
{
    recycling = on;
    FreeList* list = free_list();
    if (on || !list)
        return;
    // Frees only the calling thread's blocks; another thread's list stays as it is.
    for (void* p : list->blocks)
        ::operator delete(p);
    list->blocks.clear();
}

// Only the header block is zeroed. The bytes after it stay uninitialised, so read no further than
// length says.
NetBuffer::NetBuffer(EType t)
    : type(t), whole_view{data, NET_BUFFER_SIZE}, body_view{data + HEADER_BYTES, NET_BUFFER_SIZE - HEADER_BYTES}
{
    std::memset(data, 0, HEADER_BYTES);
}

// The views must be rebuilt here: copied member by member, they would point into the other
// buffer's data.
NetBuffer::NetBuffer(const NetBuffer& other)
    : length(other.length), related(nullptr), type(other.type), whole_view{data, NET_BUFFER_SIZE},
      body_view{data + HEADER_BYTES, NET_BUFFER_SIZE - HEADER_BYTES}
{
    std::memset(data, 0, HEADER_BYTES);
    std::memcpy(data, other.data, std::min(length, NET_BUFFER_SIZE));
}

NetBuffer::~NetBuffer()
{
    // Whatever the length, the pair goes together; unlinking first keeps the partner from coming back to us.
    if (related) {
        NetBuffer* partner = related;
        related = nullptr;
        partner->related = nullptr;
        delete partner;
    }
}

// Takes over the other's type, length and bytes but not its partner. A partner of this buffer
// stays linked, cleared to invalid, because it no longer matches the new content.
void NetBuffer::clone(const NetBuffer& other)
{
    // Without this check, a self-clone would wipe its header and length before copying them.
    if (&other == this)
        return;
    clear(true);
    type = other.type;
    length = other.length;
    std::memcpy(data, other.data, std::min(length, NET_BUFFER_SIZE));
}

void NetBuffer::clear(bool also_related)
{
    std::memset(data, 0, HEADER_BYTES);
    length = 0;
    type = invalid;
    // Passing false stops the recursion: the partner's related is this buffer, so true would
    // bounce between the two forever.
    if (also_related && related)
        related->clear(false);
}

void NetBuffer::clear(EType t)
{
    clear(true);
    type = t;
}

std::string NetBuffer::name() const { return name(type); }

std::string NetBuffer::name(EType t) const
{
    switch (t) {
    case invalid: return "invalid buffer";
    case encrypted: return "encrypted buffer";
    case partially_decrypted: return "partially decrypted buffer";
    case fully_decrypted: return "fully decrypted buffer";
    }
    // Reached for a stray value outside the enumerators.
    return "unknown buffer";
}

// The returned buffer has length 0 and a zeroed header, so the caller must fill in bytes and
// length. A reused partner loses its old content.
NetBuffer* NetBuffer::create_related_buffer(EType t)
{
    if (t == type)
        throw_invalid_argument(__PRETTY_FUNCTION__, -1, "buffer is already the same as the requested type: " + name(t));
    // One pair serves every conversion of a message: reuse the partner rather than making a third buffer.
    if (related)
        related->clear(false);
    else
        related = new NetBuffer(invalid);
    related->type = t;
    // The back link lets either member find, clear or delete the other.
    related->related = this;
    return related;
}

// Afterwards neither buffer knows the other, so deleting one no longer deletes its partner and the
// caller must delete what it received.
NetBuffer* NetBuffer::take_related()
{
    NetBuffer* partner = related;
    if (!partner)
        return nullptr;
    related = nullptr;
    partner->related = nullptr;
    return partner;
}

// Tries this buffer, then the partner, then the cipher. A request for the partially decrypted form
// on a fully decrypted buffer therefore returns the buffer itself, with no cipher run.
NetBuffer* NetBuffer::get(EType t)
{
    if (satisfies(type, t))
        return this;
    if (related && satisfies(related->type, t))
        return related;
    switch (t) {
    case partially_decrypted: return Cipher::decrypt_header(*this);
    case fully_decrypted: return Cipher::decrypt(*this);
    case encrypted: return Cipher::encrypt(*this);
    default: break;
    }
    throw_invalid_argument(__PRETTY_FUNCTION__, -1,
                           "Cannot convert network buffer from " + name() + " to " + name(t) + ".");
}

bool NetBuffer::lengths_are_valid()
{
    const NetBuffer* enc = nullptr;
    const NetBuffer* dec = nullptr;
    // Looking at ourselves first lets the related buffer win when both are of the same kind.
    for (const NetBuffer* b : {static_cast<const NetBuffer*>(this), static_cast<const NetBuffer*>(related)}) {
        if (!b)
            continue;
        if (b->type == encrypted)
            enc = b;
        else if (is_decrypted(b->type))
            dec = b;
    }
    // Two invalid members, or an invalid one without a partner, leave nothing to measure.
    if (!enc && !dec) {
        QLOG(error) << "cannot validate buffer lengths given buffer types of " << name() << " and "
                    << name(related ? related->type : invalid);
        return false;
    }

    if (enc) {
        if (enc->length < BLOCK_BYTES || enc->length > NET_BUFFER_SIZE) {
            QLOG(error) << "encrypted buffer of length " << enc->length << " cannot possibly be valid";
            return false;
        }
        if (enc->length % BLOCK_BYTES != 0) {
            QLOG(error) << "encrypted buffer of length " << enc->length << " is not a multiple of " << BLOCK_BYTES
                        << " bytes";
            return false;
        }
    }
    if (!dec)
        return true;

    // The size claimed by the header is the yardstick for the checks below. A size of 20 gives a
    // padded length of 32.
    const size_t size = reinterpret_cast<const CommHeader1*>(dec->data)->size_of_packet();
    const size_t padded = length_including_pkcs_padding(size);
    if (dec->length < HEADER_BYTES) {
        QLOG(error) << "decrypted buffer of length " << dec->length << " is too small to be valid";
        return false;
    }
    // A fully decrypted message has shed its padding, so it must match the header's size exactly.
    if (dec->type == fully_decrypted) {
        if (dec->length != size) {
            QLOG(error) << "decrypted buffer contains " << dec->length << " bytes, but header indicates we should have "
                        << size << " bytes";
            return false;
        }
        // Padding adds up to one block, so the longest plaintext that still fits is 2048 - 16 =
        // 2032 bytes, which pads to 2048.
        if (dec->length + BLOCK_BYTES > NET_BUFFER_SIZE) {
            QLOG(error) << "decrypted buffer of length " << dec->length << " is too large to be valid";
            return false;
        }
    } else {
        // Here the padding is still in place, so the length must equal the padded size, 32 for a
        // packet of 20.
        if (dec->length != padded) {
            QLOG(error) << "partially decrypted buffer should contain " << padded << " bytes, but instead contains "
                        << dec->length << " bytes";
            return false;
        }
        if (dec->length > NET_BUFFER_SIZE) {
            QLOG(error) << "partially decrypted buffer of length " << dec->length << " is too large to be valid";
            return false;
        }
    }

    if (enc) {
        if (enc->length < dec->length || enc->length > dec->length + BLOCK_BYTES) {
            QLOG(error) << "encrypted length of " << enc->length << " bytes and decrypted length of " << dec->length
                        << " bytes cannot possibly be valid";
            return false;
        }
        if (enc->length != padded) {
            QLOG(error) << "encryption length of " << enc->length << " differs from the expected fully padded length of "
                        << padded << " bytes";
            return false;
        }
    }
    return true;
}

// Yields 1 to 16, never 0: a length of 20 needs 12 bytes, and a length of 32 gets a whole extra
// block of 16.
size_t number_of_pkcs_padding_bytes(const size_t& n) { return BLOCK_BYTES - n % BLOCK_BYTES; }

// Rounds up to the next multiple of 16 that is strictly larger: 20 becomes 32, and 32 becomes 48.
size_t length_including_pkcs_padding(const size_t& n) { return n - n % BLOCK_BYTES + BLOCK_BYTES; }

}  // namespace QEL
