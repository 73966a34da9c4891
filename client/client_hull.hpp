#pragma once
// The client program: server links, the TAP interface, the frame path and the hosts block.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hull.hpp"

namespace QEL {

class ClientHull : public Hull {
public:
    ClientHull(int argc, char** argv);
    ~ClientHull() override;

    using Hull::connection_failed;
    using Hull::processComm;

    void run_second_stage() override;
    void connection_failed(const TConnPtr& connection) override;
    void processComm(const TConnPtr& connection, NetBuffer* buffer, const CommHeader1* header,
                     ECommType type) override;
    virtual void async_find_and_connect_to_server();

    void async_read_tun_tap();
    // Writes one frame to the device without waiting; a frame the device does not take is counted as dropped.
    void write_to_tun_tap(const uint8_t* frame, size_t length);
    // Takes ownership of a buffer holding one frame at data offset 32 (length = frame length).
    void process_tun_tap_packet(NetBuffer* buffer);

    void update_hosts_file();
    std::string clean_hosts_file(std::string text);

    std::string tun_tap_name;
    FILE_HANDLE_DESCRIPTOR tun_tap_fd = -1;
    boost::asio::posix::stream_descriptor tun_tap_stream;

private:
    void handle_address(const TConnPtr& c, const NetBuffer* buffer);
    void handle_list(const TConnPtr& c, const NetBuffer* buffer);
    void handle_data(const NetBuffer* buffer, const CommHeader1* header);
    void schedule_server_retry();
    bool server_search_pending() const { return pending_resolutions > 0 || server_retry_pending; }
    void remove_hosts_block_at_exit();

    // Resolutions still running; while any is, losing every link does not end the client.
    int pending_resolutions = 0;
    bool server_retry_pending = false;
    boost::asio::steady_timer server_retry_timer;
    // Host names already reported as unusable, so each is reported once.
    std::set<std::string> rejected_hostnames;
};

// The "server" option split at blanks, commas and semicolons; empty tokens dropped.
std::vector<std::string> split_server_list(const std::string& text);

}  // namespace QEL
