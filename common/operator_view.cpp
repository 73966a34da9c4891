// The hull's side of the operator's view: the status socket, the report it answers with, the
// metrics file, and the few counts the frame path cannot make itself. The texts are made by
// the pure functions of status_report.hpp.

#include <algorithm>

#include "files.hpp"
#include "hull.hpp"
#include "logging.hpp"
#include "status_socket.hpp"

namespace QEL {

time_t link_last_heard(const TCPConnection& c, time_t now)
{
    uint32_t since_ack = 0, since_data = 0;
    if (c.failed || !c.heard_from_peer(since_ack, since_data))
        return 0;
    // An acknowledgement or a keepalive answer is the peer's host speaking too.
    return now - static_cast<time_t>(std::min(since_ack, since_data) / 1000);
}

std::string link_endpoint_text(const TCPConnection& c)
{
    return c.endpoint.address().to_string() + ":" + std::to_string(c.endpoint.port());
}

void Hull::open_status_socket()
{
    if (status_server)
        return;
    const std::string path = status_socket_path(mode);
    status_server.reset(new StatusServer(io, path, [this](const std::string& request) { return answer_status(request); }));
    std::string error;
    if (status_server->open(error)) {
        QLOG(info) << "status socket: " << path << " (read it with \"qel_" << mode_name << " --status\")";
    } else {
        QLOG(warning) << "no status socket: " << error;
        status_server.reset();
    }
}

std::string Hull::answer_status(const std::string& request)
{
    switch (parse_status_request(request)) {
    case StatusRequest::text: return status_text(status_report(std::time(nullptr)));
    case StatusRequest::json: return status_json(status_report(std::time(nullptr)));
    default: return "error: unknown request (send \"status\" or \"status json\")\n";
    }
}

StatusReport Hull::status_report(time_t now) const
{
    StatusReport r;
    r.mode = mode;
    r.now = now;
    r.start_time = start_time;
    r.uuid = uuid_to_string(own_uuid);
    fill_status(r);
    return r;
}

void Hull::write_metrics_file()
{
    if (metrics_file.empty())
        return;
    write_file(metrics_file, metrics_text(status_report(std::time(nullptr)), stats.total, stats.events));
}

void Hull::note_hello_passed(TCPConnection& c, TrackerData& peer)
{
    c.up_since = std::time(nullptr);
    // A direct link this client started: the attempt has succeeded.
    if (c.is_direct && !c.inbound) {
        ++peer.traffic.direct_successes;
        ++stats.events.direct_link_successes;
    }
}

void Hull::note_direct_attempt(TrackerData& peer)
{
    ++peer.traffic.direct_attempts;
    ++stats.events.direct_link_attempts;
}

}  // namespace QEL
