#pragma once
// Shared fixtures: a log capture to assert exact texts and levels, and a minimal hull.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hull.hpp"

namespace QEL {
namespace test {

// Captures every record as "<severity>: <message>" lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;
    bool contains(const std::string& needle) const;
    // Number of records with exactly this severity whose message contains `needle`.
    int count(const std::string& severity, const std::string& needle) const;
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// A hull with no program behind it, for code that reaches Hull::get().
class TestHull : public Hull {
public:
    explicit TestHull(EMode m = EMode::server);
    ~TestHull() override;
    using Hull::connection_failed;
    using Hull::processComm;
    void run_second_stage() override {}
    void processComm(const TConnPtr&, NetBuffer*, const CommHeader1*, ECommType t) override { last_type = t; ++messages; }
    void connection_failed(const TConnPtr& c) override { failed.push_back(c); }

    ECommType last_type = ECommType::unknown;
    int messages = 0;
    std::vector<TConnPtr> failed;
};

// A dotted-quad address; fails the current test when the text does not parse.
IPv4 ip(const std::string& text);

// A fresh random uuid.
UUID random_uuid();

// Gives this process a private, empty /var/cache (a tmpfs in a mount namespace of its own), so
// that cache files written by the code under test never reach the machine's, nor those of a
// test binary running beside. Needs root. Returns the failure's text, empty on success.
std::string private_var_cache();

// Sets up the process cipher with a fixed key and IV; reset on destruction.
class CipherScope {
public:
    CipherScope();
    ~CipherScope();
};

}  // namespace test
}  // namespace QEL
