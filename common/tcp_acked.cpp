// The kernel's own tcp_info: the C library's copy of it ends before the acknowledged-bytes count.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace QEL {

bool tcp_bytes_acked(int fd, uint64_t& acked)
{
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state != 1 /* TCP_ESTABLISHED */)
        return false;
    if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
        return false;
    acked = info.tcpi_bytes_acked;
    return true;
}

}  // namespace QEL
