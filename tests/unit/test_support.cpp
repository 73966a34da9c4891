/*
 * Support code for unit tests, built mostly from scoped objects that change process-wide state in
 * the constructor and undo it in the destructor: a log sink, a file size limit, the cipher and a
 * tmpfs mount. The mount helpers first move the process into its own mount namespace, which it
 * keeps afterwards. They report trouble as text, so the caller must look at that text before
 * relying on the mount.
 */
#include "test_support.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/uuid/random_generator.hpp>

#include <gtest/gtest.h>

#include "cipher.hpp"
#include "files.hpp"

namespace QEL {
namespace test {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;

struct LogCapture::Impl {
    boost::shared_ptr<std::stringstream> stream = boost::make_shared<std::stringstream>();
    boost::shared_ptr<sinks::synchronous_sink<sinks::text_ostream_backend>> sink;
};

LogCapture::LogCapture() : impl(new Impl)
{
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(impl->stream);
    impl->sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
    // The "severity: message" layout set here is what count() matches against, so the two must
    // change together.
    impl->sink->set_formatter(expr::stream << logging::trivial::severity << ": " << expr::smessage);
    logging::core::get()->set_logging_enabled(true);
    logging::core::get()->add_sink(impl->sink);
}

LogCapture::~LogCapture() { logging::core::get()->remove_sink(impl->sink); }

std::string LogCapture::text() const
{
    impl->sink->flush();
    return impl->stream->str();
}

bool LogCapture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

// Matches the prefix only at the start of a line, so "error" finds "error: x" but not "info:
// error: x". Later lines of a multi-line message carry no prefix of their own.
int LogCapture::count(const std::string& severity, const std::string& needle) const
{
    std::istringstream in(text());
    std::string line;
    int n = 0;
    const std::string prefix = severity + ": ";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find(needle) != std::string::npos)
            ++n;
    return n;
}

void LogCapture::clear()
{
    impl->sink->flush();
    impl->stream->str("");
}

IPv4 ip(const std::string& text)
{
    IPv4 a;
    // EXPECT_TRUE records the failure and carries on, so the caller still gets an address back;
    // the ASSERT_ macros cannot be used in a function that returns a value.
    EXPECT_TRUE(IPv4::parse(text, a)) << text;
    return a;
}

UUID random_uuid()
{
    static boost::uuids::random_generator generate;
    return generate();
}

static char arg0[] = "qel_test";
static char* test_argv[] = {arg0, nullptr};

TestHull::TestHull(EMode m) : Hull(m, 1, test_argv) {}

TestHull::~TestHull()
{
    // Drop links before the base destructor runs its own stop.
    done = true;
}

FullFileSystem::FullFileSystem(size_t pages, const std::string& file, const std::string& text)
{
    char pattern[] = "/tmp/qel-full-XXXXXX";
    if (!::mkdtemp(pattern)) {
        failure_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = pattern;
    path_ = dir_ + "/" + file;
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    // Without the recursive switch to private, a mount made in the new namespace could propagate
    // back to the machine through a shared "/".
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failure_ = std::string("private mount namespace: ") + std::strerror(errno);
        return;
    }
    const std::string options = "size=" + std::to_string(pages * page) + ",mode=0755";
    if (::mount("qel-test-full", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        failure_ = "tmpfs on " + dir_ + ": " + std::strerror(errno);
        return;
    }
    mounted_ = true;
    // "#" and a line break around the padding: what the configuration reader skips.
    text_ = text;
    // With 4096-byte pages, a 100-byte text leaves room 3996: "#", 3994 dashes and a newline. Room
    // 1 takes just a newline, and a text that already ends on a page boundary gets a whole extra
    // page.
    const size_t room = page - text_.size() % page;
    text_ += room >= 2 ? "#" + std::string(room - 2, '-') + "\n" : std::string(room, '\n');
    std::ofstream(path_) << text_;
    std::ofstream filler(dir_ + "/filler", std::ios::binary);
    const std::string block(page, '\0');
    // The file already holds at least one page, so the writes run out of space before the loop
    // ends; flushing each block makes that show at once.
    for (size_t i = 0; i < pages && filler; ++i)
        filler.write(block.data(), std::streamsize(block.size())).flush();
    if (read_file(path_) != text_)
        failure_ = "cannot write " + path_;
}

FullFileSystem::~FullFileSystem()
{
    // Detaching comes first because rmdir fails on a mount point.
    if (mounted_)
        ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty())
        ::rmdir(dir_.c_str());
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    getrlimit(RLIMIT_FSIZE, &old_limit);
    old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
}

CipherScope::CipherScope()
{
    StrMap config;
    config["cipher_iv"] = "000102030405060708090a0b0c0d0e0f";
    config["cipher_key"] = "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";
    Cipher::initialize(config, "/nonexistent/qel-test.conf");
}

CipherScope::~CipherScope() { Cipher::reset(); }

std::string private_var_cache()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private /: ") + std::strerror(errno);
    // Nothing here unmounts this; it lasts as long as the namespace.
    if (::mount("qel-test-cache", "/var/cache", "tmpfs", 0, "mode=0755") != 0)
        return std::string("tmpfs on /var/cache: ") + std::strerror(errno);
    return "";
}

}  // namespace test
}  // namespace QEL
