#include "client_hull.hpp"

namespace QEL {

void ClientHull::learn_frame_sender(const TConnPtr& c, const NetBuffer* buffer, const CommHeader1* header)
{
    const size_t size = header->size_of_packet();
    if (size <= sizeof(CommData1))
        return;
    const unsigned char* frame = buffer->data + sizeof(CommData1);
    const size_t length = size - sizeof(CommData1);
    // A direct link carries only its peer's frames; what a server relays tells its sender only through
    // an overlay address that the tracker knows.
    UUID sender = nil_uuid();
    if (c->is_direct) {
        sender = c->uuid;
    } else {
        const IPv4 address = sender_address(frame, length);
        if (!address.is_unspecified())
            sender = tracker.uuid_for_destination(address);
    }
    mac_table.observe(frame, length, sender, MacTable::Clock::now());
    count_frame_from(sender, length);
}

}  // namespace QEL
