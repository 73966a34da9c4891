#pragma once
// The TAP interface and the check of the host's routes against the overlay network.

#include <cstdint>
#include <string>

#include "types.hpp"

namespace QEL {

// Move-only owner of a descriptor (closed exactly once).
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Creates "qel%d" and sets its address (network byte order, as in address1) and up/running flags.
// On return `fd` is the open device; on a throw `fd` may already be open (the caller closes it).
void raise_tun_tap_interface(uint32_t address, std::string& name, FILE_HANDLE_DESCRIPTOR& fd);
// Gives the raised device `name` another address (network byte order).
void set_tun_tap_address(uint32_t address, const std::string& name);
// Gives the device the overlay netmask, so the kernel's route is exactly the overlay network
// (host byte order arguments).
void set_tun_tap_routes(uint32_t network, uint32_t netmask, const std::string& name);
// Closing the descriptor removes the interface; nothing else to undo.
void close_tun_tap_interface(std::string& name, FILE_HANDLE_DESCRIPTOR& fd);

// True when no route of /proc/net/route collides with the overlay (host byte order).
bool validate_network_against_existing_routes(uint32_t network, uint32_t netmask);
// The same check over given route-table text.
bool check_routes(const std::string& route_table, uint32_t network, uint32_t netmask);

}  // namespace QEL
