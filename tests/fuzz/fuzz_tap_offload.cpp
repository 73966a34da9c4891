// The device offloads: frames from a peer (any bytes) pass the joiner as the client's write path
// passes them; every joined packet, cut up again as the host's stack would, must give back the
// frames that went in (the IPv4 identification and so the header checksum aside: the joiner
// keeps the first one). The input read as a device read must only yield frames within it.
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "tap_offload.hpp"

using namespace QEL;

namespace {
using Frame = std::vector<uint8_t>;

void check_round_trip(TcpCoalescer& joiner, std::vector<Frame>& held)
{
    if (joiner.empty())
        return;
    const uint8_t* p = joiner.packet();
    std::vector<uint8_t> read(p, p + joiner.packet_size());
    TcpSegmenter splitter;
    if (!splitter.start(read.data(), read.size()) || splitter.count() != held.size())
        __builtin_trap();
    for (size_t i = 0; i < held.size(); ++i) {
        Frame f(splitter.frame_length(i));
        splitter.write_frame(i, f.data());
        Frame want = held[i];
        if (f.size() != want.size())
            __builtin_trap();
        if (want[12] == 0x08 && want[13] == 0x00) {
            for (size_t at : {18u, 19u, 24u, 25u})
                f[at] = want[at] = 0;
        }
        if (f != want)
            __builtin_trap();
    }
    joiner.clear();
    held.clear();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Frames: a two-byte length, then that many bytes, until the input ends.
    TcpCoalescer joiner;
    std::vector<Frame> held;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        const Frame f(data + at + 2, data + at + 2 + n);
        at += 2 + n;
        if (joiner.add(f.data(), f.size())) {
            held.push_back(f);
            continue;
        }
        check_round_trip(joiner, held);
        if (joiner.add(f.data(), f.size()))
            held.push_back(f);
    }
    check_round_trip(joiner, held);

    std::vector<uint8_t> read(data, data + size);
    TcpSegmenter splitter;
    if (splitter.start(read.data(), read.size())) {
        for (size_t i = 0; i < splitter.count(); ++i) {
            if (splitter.frame_length(i) + VNET_HEADER_SIZE > size)
                __builtin_trap();
            std::vector<uint8_t> f(splitter.frame_length(i));
            splitter.write_frame(i, f.data());
        }
    }
    return 0;
}
