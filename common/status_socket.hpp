#pragma once
// The live status of a running program, on a root-only Unix socket: one request line in, the
// answer out, the link closed. Nothing received here changes the program's state.

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "types.hpp"

namespace QEL {

// "/run/qel_client.sock" or "/run/qel_server.sock": a client and a server can share a host.
std::string status_socket_path(EMode mode);

// Longest request line taken, and how long one reader may take to ask and be answered.
constexpr size_t MAX_STATUS_REQUEST = 64;
constexpr int STATUS_SESSION_SECONDS = 10;
// Readers served at once; more are closed at once, so a stuck tool cannot pile up answers.
constexpr size_t MAX_STATUS_SESSIONS = 8;

class StatusServer {
public:
    // `answer` turns one request line (without its line feed) into the whole reply.
    using Answer = std::function<std::string(const std::string& request)>;

    StatusServer(boost::asio::io_context& io, std::string path, Answer answer);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds the socket (mode 0600; a stale socket file is replaced) and starts accepting; false
    // with the reason in `error` when another running program holds the path or binding fails.
    bool open(std::string& error);
    // Stops accepting, closes every reader's link and removes the socket file.
    void close();

    class Session;

private:
    void accept();

    boost::asio::io_context& io_;
    std::string path_;
    Answer answer_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::set<std::shared_ptr<Session>> sessions_;
    bool bound_ = false;
};

// `qel_client --status [--json]`: asks the running program of this mode and prints its answer.
// Returns the exit status: 0, or 1 when nothing answers or the answer is an error line.
int run_status_command(EMode mode, bool json);
// Whether the command line asks for --status (it is answered without starting a program).
bool wants_status(int argc, char** argv);
bool wants_json(int argc, char** argv);

}  // namespace QEL
