#pragma once
// One global severity logger for the whole process; every log line goes through QLOG.

#include <string>

#include <boost/log/trivial.hpp>

#include "types.hpp"

#define QLOG(severity) BOOST_LOG_TRIVIAL(severity)

namespace QEL {

extern const char* const QEL_VERSION;  // "0.0.2-2198"

// Enables logging, adds the global attributes and the console sink (info and above).
void initialize_logging(EMode mode);
// Adds the file sink (every level); on failure removes it and logs one error. Never throws.
void initialize_file_logging(const std::string& filename);
// Disables every sink in the core.
void reset_logging();
// Logs the current call stack at debug level, outermost caller first.
void log_backtrace();
// Demangled form of a mangled name, or the input when it cannot be demangled.
std::string cpp_demangle(const std::string& name);

// The report-then-throw pattern: backtrace, "Error in", "ERROR!  msg", "Throwing" line, throw.
// `function` is the caller's __PRETTY_FUNCTION__; `err` an errno value or -1.
[[noreturn]] void throw_runtime_error(const std::string& function, int err, const std::string& message);
[[noreturn]] void throw_invalid_argument(const std::string& function, int err, const std::string& message);

// Replaces control characters so that text from outside can never start a new log or file line.
std::string printable(const std::string& text);

}  // namespace QEL
