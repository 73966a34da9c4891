/*
 * Runs the hull's once-a-minute work on a repeating timer: roll the statistics, write the metrics
 * file and, on a client, send a report to the server after five rolls. The cycle ends when the
 * timer is cancelled or the hull is done.
 */
#include <chrono>
#include <memory>
#include <set>

#include "hull.hpp"
#include "logging.hpp"
#include "messages.hpp"
#include "net_buffer.hpp"
#include "repeating_timer.hpp"

namespace QEL {

namespace {
constexpr int ROLLS_PER_REPORT = 5;
constexpr std::chrono::seconds ROLL_INTERVAL(60);
}  // namespace

void Hull::start_stats_timer()
{
    repeat_timer(stats_timer, done, ROLL_INTERVAL, [this] {
        stats_tick();
        return ROLL_INTERVAL;
    });
}

// roll() comes first, so the report already includes the minute just ended in its totals.
void Hull::stats_tick()
{
    stats.roll();
    write_metrics_file();
    // Only a client counts rolls. The count restarts even when send_stats() found no connection,
    // so the next try comes five rolls, about five minutes, later.
    if (mode == EMode::client && ++rolls_since_stats_sent >= ROLLS_PER_REPORT) {
        send_stats();
        rolls_since_stats_sent = 0;
    }
}

void Hull::send_stats()
{
    if (done || server_connections.empty())
        return;
    const TConnPtr c = report_link();

    std::unique_ptr<NetBuffer> b(new NetBuffer(NetBuffer::fully_decrypted));
    auto* m = reinterpret_cast<CommStats1*>(b->data);
    const std::set<UUID> peers = tracker.get_all_active_uuids();
    m->set(peers);
    if (peers.size() > MAX_STATS_PEERS)
        QLOG(info) << c->name << "statistics name the first " << MAX_STATS_PEERS << " of " << peers.size()
                   << " active peers: one message holds no more";
    b->length = m->header.size_of_packet();

    // Totals since start, not the last minute: the next report makes up for the counts of a lost
    // one. The rate texts in total describe the latest roll.
    const Statistics& t = stats.total;
    put_le64(m->server_bytes_received, t.server_bytes_received);
    put_le64(m->server_bytes_sent, t.server_bytes_sent);
    put_le64(m->bytes_dropped, t.bytes_dropped);
    put_le64(m->direct_bytes_received, t.direct_bytes_received);
    put_le64(m->direct_bytes_sent, t.direct_bytes_sent);
    put_le64(m->tap_bytes_received, t.tap_bytes_received);
    put_le64(m->tap_bytes_sent, t.tap_bytes_sent);
    write_text(m->server_bps_in, sizeof(m->server_bps_in), read_text(t.server_bps_in, sizeof(t.server_bps_in)));
    write_text(m->server_bps_out, sizeof(m->server_bps_out), read_text(t.server_bps_out, sizeof(t.server_bps_out)));
    write_text(m->direct_bps_in, sizeof(m->direct_bps_in), read_text(t.direct_bps_in, sizeof(t.direct_bps_in)));
    write_text(m->direct_bps_out, sizeof(m->direct_bps_out), read_text(t.direct_bps_out, sizeof(t.direct_bps_out)));
    write_text(m->tap_bps_in, sizeof(m->tap_bps_in), read_text(t.tap_bps_in, sizeof(t.tap_bps_in)));
    write_text(m->tap_bps_out, sizeof(m->tap_bps_out), read_text(t.tap_bps_out, sizeof(t.tap_bps_out)));

    QLOG(trace) << c->name << "sending recent statistics up to the server";
    // release() gives up ownership of the buffer; until here the unique_ptr frees it if a step
    // throws.
    async_write(c, b.release());
}

}  // namespace QEL
