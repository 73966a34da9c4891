/*
 * Configures Boost.Log's process-wide core with a console sink and an optional file sink, and
 * provides the helpers that log an error with its call stack before throwing. initialize_logging
 * has to run first, because it registers the attributes that the file sink's formatter looks up by
 * name. The throw helpers share one report path, which logs the backtrace and then the error. The
 * backtrace goes out at debug, below the console's threshold, so it shows up only in the file log.
 */
#include "logging.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/named_scope.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/regex.hpp>

#include "text.hpp"

namespace QEL {

const char* const QEL_VERSION = "0.0.2-2198";

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace attrs = boost::log::attributes;
namespace keywords = boost::log::keywords;

namespace {
using file_sink_t = sinks::synchronous_sink<sinks::text_file_backend>;
using console_sink_t = sinks::synchronous_sink<sinks::text_ostream_backend>;

const char* severity_text(logging::trivial::severity_level lvl)
{
    // There is no default case, so a compiler that checks enum switches can point out a new level;
    // a value outside the six ends in "unknown".
    switch (lvl) {
    case logging::trivial::trace: return "trace";
    case logging::trivial::debug: return "debug";
    case logging::trivial::info: return "info";
    case logging::trivial::warning: return "warning";
    case logging::trivial::error: return "error";
    case logging::trivial::fatal: return "fatal";
    }
    return "unknown";
}

// Right-aligned in 8 columns, as the file layout wants.
std::string padded_severity(const logging::value_ref<logging::trivial::severity_level, logging::trivial::tag::severity>& s)
{
    // A record without a severity gives an empty string and so eight blanks, which keeps the
    // columns aligned. "info" gets four blanks in front and "warning" one; that padding is also
    // the only gap after the "]" in the file layout.
    std::string t = s ? severity_text(*s) : "";
    if (t.size() < 8)
        t.insert(0, 8 - t.size(), ' ');
    return t;
}
}  // namespace

void initialize_logging(EMode mode)
{
    auto core = logging::core::get();
    // Also undoes an earlier reset_logging, which only switches the core off and leaves its sinks
    // and attributes in place.
    core->set_logging_enabled(true);
    // These names must match the ones in the file formatter. On a repeated call the core keeps the
    // attribute already registered under a name. The clock is UTC, so file timestamps are not
    // local time.
    core->add_global_attribute("Scope", attrs::named_scope());
    core->add_global_attribute("TimeStamp", attrs::utc_clock());
    core->add_global_attribute("ProcessID", attrs::current_process_id());
    core->add_global_attribute("ThreadID", attrs::current_thread_id());

    // One console sink per process, even when several hulls are built one after another (tests),
    // so that no record is printed twice.
    static bool console_added = false;
    if (!console_added) {
        auto backend = boost::make_shared<sinks::text_ostream_backend>();
        // std::clog is not ours to delete, hence the null deleter on the shared pointer.
        backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
        backend->auto_flush(false);
        auto sink = boost::make_shared<console_sink_t>(backend);
        // No formatter is set on this sink, so the console shows the bare message without time or
        // severity.
        sink->set_filter(logging::trivial::severity >= logging::trivial::info);
        core->add_sink(sink);
        console_added = true;
    }

    QLOG(info) << "logging initialized for QEL " << mode_to_string(mode) << " v" << QEL_VERSION;
}

void initialize_file_logging(const std::string& filename)
{
    auto core = logging::core::get();
    boost::shared_ptr<file_sink_t> sink;
    // Whatever throws in here ends in the handler below, which drops the sink again, so a bad log
    // path costs the file log and not the process.
    try {
        // The backend would open the file lazily and create missing directories on the way;
        // a log path that does not exist yet is an operator mistake, so find out now.
        FILE* probe = std::fopen(filename.c_str(), "a");
        if (!probe)
            throw std::runtime_error("cannot open log file");
        // The probe only tests that the path can be opened; append mode leaves an existing log's
        // content alone, and the backend opens the file for itself.
        std::fclose(probe);

        // Every record gets its own line break, even one that ends in a break of its own: the
        // separator record between two runs leaves an empty line behind on purpose.
        auto backend = boost::make_shared<sinks::text_file_backend>(
            keywords::file_name = filename, keywords::open_mode = std::ios_base::out | std::ios_base::app,
            keywords::auto_newline_mode = sinks::auto_newline_mode::always_insert);
        // Each record is flushed as it is written, so the last lines before a crash are in the
        // file.
        backend->auto_flush(true);
        sink = boost::make_shared<file_sink_t>(backend);
        sink->set_formatter(
            expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%m-%d %H:%M:%S.%f")
                         << " [" << expr::attr<attrs::current_process_id::value_type>("ProcessID") << ":"
                         << expr::attr<attrs::current_thread_id::value_type>("ThreadID") << "]"
                         << boost::phoenix::bind(&padded_severity, logging::trivial::severity.or_none()) << " "
                         << expr::format_named_scope("Scope", keywords::format = "%n (%f:%l)",
                                                     keywords::delimiter = "->", keywords::depth = 3,
                                                     keywords::incomplete_marker = "...", keywords::empty_marker = "")
                         << " - " << expr::smessage);
        // The lowest level, so that the debug backtraces and the trace separator get through.
        sink->set_filter(logging::trivial::severity >= logging::trivial::trace);
        core->add_sink(sink);

        // These two records are the first real writes through the backend. The sink has no
        // exception handler yet, so a failure to open or write throws out of the log statement and
        // reaches the catch below; installing the suppressor earlier would hide it.
        QLOG(trace) << std::string(31, '-') << "\n";
        QLOG(info) << "file logging enabled to " << filename << " for QEL v" << QEL_VERSION;
        // Once the file has proved writable, a later failure (disk full) must not turn every
        // log statement into a thrower inside the event loop.
        sink->set_exception_handler(logging::make_exception_suppressor());
    } catch (...) {
        // Still null when the probe or the backend's construction failed, as nothing was added to
        // the core then. Removing the sink before logging keeps the error message from going to
        // the broken file and throwing again.
        if (sink)
            core->remove_sink(sink);
        QLOG(error) << "ERROR!  Failed to open or use \"" << filename
                    << "\" for log output -- file logging will be disabled";
    }
}

void reset_logging() { logging::core::get()->set_logging_enabled(false); }

std::string cpp_demangle(const std::string& name)
{
    int status = 0;
    // With no output buffer given, the demangler allocates the result with malloc, so it is
    // released with free and copied into a string on return.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    if (status == 0 && out)
        return out.get();
    return name;
}

void log_backtrace()
{
    // On a stack deeper than 30 frames the outermost callers are the ones cut off, since capture
    // starts at this function.
    void* frames[30];
    int n = backtrace(frames, 30);
    // The array and its strings are one malloc block, so a single free releases them all. A null
    // result leaves the lines below empty instead of failing.
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
    QLOG(debug) << "BT: captured " << n << " items from the call stack; logging from least to most recent:";
    // Splits glibc's "app(_Z3foov+0x1f) [0x4011]" into "app(", the mangled name, "+0x1f" and the
    // rest, which is logged as "app( foo() +0x1f) [0x4011]". A frame without a symbol name,
    // "app(+0x1f) [0x4011]", does not match and is logged as it stands.
    static const boost::regex line_re("^(.+\\()([^\\+\\)]+)(\\+0x[^\\)]+)(.+)$");
    for (int i = n - 1; i >= 0; --i) {
        std::string line = symbols ? symbols.get()[i] : "";
        boost::smatch m;
        if (boost::regex_match(line, m, line_re))
            line = m[1].str() + " " + cpp_demangle(m[2].str()) + " " + m[3].str() + m[4].str();
        QLOG(debug) << "BT #" << i << ": " << line;
    }
}

namespace {
void report(const std::string& function, int err, const std::string& message, const char* class_name)
{
    // Logging may change errno, which is why the value comes in as a parameter and is not read
    // here.
    log_backtrace();
    QLOG(error) << "Error in " << function << ": errno " << err << ": " << std::strerror(err);
    QLOG(error) << "ERROR!  " << message;
    // class_name is only text for the log; each caller must pass the name of the type it throws.
    QLOG(error) << "ERROR!  Throwing std::" << class_name << " due to previous error.";
}
}  // namespace

void throw_runtime_error(const std::string& function, int err, const std::string& message)
{
    report(function, err, message, "runtime_error");
    throw std::runtime_error(message);
}

void throw_invalid_argument(const std::string& function, int err, const std::string& message)
{
    report(function, err, message, "invalid_argument");
    throw std::invalid_argument(message);
}

std::string printable(const std::string& text)
{
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, compare
    // below 0x20 and be replaced. Each control byte becomes one "?", so the length stays the same
    // and "a\nb" turns into "a?b".
    std::string out(text);
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = '?';
    return out;
}

}  // namespace QEL
