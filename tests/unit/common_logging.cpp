/*
 * Checks the log records that end up in a real file and on std::clog, and after that the
 * demangler, the backtrace dump, the log-then-throw helpers and the escaping of control
 * characters. The tests on the Logging fixture share one log file that grows as they run, so each
 * writes records with a text of its own, reads the whole file back and searches for that text.
 * Tests that care about the order or the number of records use test::LogCapture instead, whose
 * text holds one "severity: message" line per record.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <chrono>

#include "logging.hpp"
#include "test_support.hpp"

namespace QEL {
namespace {

std::vector<std::string> file_lines(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, so a later find_line() returns -1 and
    // the calling test fails there.
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Index of the first line containing `needle`, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& needle)
{
    // The earliest match wins, so a needle has to be unique in the file; that is why the tests
    // build markers from a word of their own plus the process id.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

// Collects what the console sink writes while alive.
class ConsoleCapture {
public:
    // The buffer is declared before the old pointer, so it already exists when its stream buffer
    // is handed to std::clog here.
    ConsoleCapture() : old(std::clog.rdbuf(buffer.rdbuf())) {}
    // The destructor body runs before the members are destroyed, so std::clog never points at a
    // dead buffer.
    ~ConsoleCapture() { std::clog.rdbuf(old); }
    std::string text() const { return buffer.str(); }

private:
    std::ostringstream buffer;
    std::streambuf* old;
};

// Sets the local time zone far from UTC for its lifetime, so that local time shows up as wrong.
class ForeignTimeZone {
public:
    ForeignTimeZone()
    {
        // The text is copied because the pointer from getenv() may stop being valid once setenv()
        // runs. The flag keeps an unset variable apart from one that is set but empty.
        const char* tz = std::getenv("TZ");
        had_tz = tz != nullptr;
        if (had_tz)
            old_tz = tz;
        // In POSIX notation the sign is reversed: "QQQ-7" is seven hours ahead of UTC. A record
        // stamped in local time would be 25200 seconds too late and fail the upper bound in the
        // layout test.
        setenv("TZ", "QQQ-7", 1);
        tzset();
    }
    ~ForeignTimeZone()
    {
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        // Changing the variable alone is not enough; tzset() makes the C library read it again.
        tzset();
    }

private:
    bool had_tz = false;
    std::string old_tz;
};

// Console and file logging are process-wide and cannot be taken down again, so the whole
// suite shares one set-up with its log file in a private directory.
class Logging : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/qel_logging_XXXXXX";
        // mkdtemp() writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        dir = new std::string(mkdtemp(pattern));
        log_path = new std::string(*dir + "/qel_test.log");
        initialize_logging(EMode::client);
        // A second hull in the same process must not add a second console sink.
        initialize_logging(EMode::client);
        initialize_file_logging(*log_path);
    }
    static void TearDownTestSuite()
    {
        // The file sink keeps writing to the unlinked file until the process ends; that is harmless.
        std::system(("rm -rf '" + *dir + "'").c_str());
        delete log_path;
        delete dir;
    }
    static std::string* dir;
    static std::string* log_path;
};

// The fixture object is built anew for each test, so what the suite shares has to live in static
// members, filled once by SetUpTestSuite().
std::string* Logging::dir = nullptr;
std::string* Logging::log_path = nullptr;

TEST_F(Logging, FileHeaderLines)
{
    const auto lines = file_lines(*log_path);
    // The index must be at least 2, because the lines at enabled - 2 and enabled - 1 are read
    // below.
    const int enabled = find_line(lines, "file logging enabled to " + *log_path + " for QEL v0.0.2-2198");
    ASSERT_GE(enabled, 2) << "separator record expected before";
    // Comparing from the first ']' on leaves out the time and the ids, which differ from run to
    // run.
    EXPECT_EQ(lines[enabled].substr(lines[enabled].find(']')), "]    info  - file logging enabled to " + *log_path +
                                                                   " for QEL v0.0.2-2198");
    // The separator record ends in a line break of its own, so it leaves an empty line behind.
    const std::string& separator = lines[enabled - 2];
    EXPECT_EQ(separator.substr(separator.find(']')), "]   trace  - " + std::string(31, '-'));
    EXPECT_EQ(lines[enabled - 1], "");
}

TEST_F(Logging, FileLineLayoutInUtc)
{
    const std::string marker = "layout check " + std::to_string(getpid());
    time_t before, after;
    {
        // The block limits the foreign zone to the logging call, so the old zone is back before
        // the file is examined.
        ForeignTimeZone tz;
        // Not std::time: it reads the kernel's coarse clock, which can still give the last second
        // for a few milliseconds after the precise clock that stamps the line has moved on.
        before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        QLOG(warning) << marker;
        after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    }
    const auto lines = file_lines(*log_path);
    const int at = find_line(lines, marker);
    ASSERT_GE(at, 0);
    // Group 1 is the time without its fraction, group 2 the process id, group 3 the rest of the
    // bracket and group 4 the message. "warning" has seven letters, so one blank of padding
    // follows the bracket.
    static const boost::regex layout_re(
        "^(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2})\\.\\d{6} \\[([^:\\]]+):([^\\]]+)\\] warning  - (.*)$");
    boost::smatch m;
    ASSERT_TRUE(boost::regex_match(lines[at], m, layout_re)) << lines[at];
    EXPECT_EQ(m[4].str(), marker);
    // Base 0 lets the prefix decide, so the id may be written in decimal or as 0x hexadecimal.
    EXPECT_EQ(std::stoul(m[2].str(), nullptr, 0), static_cast<unsigned long>(getpid())) << m[2];

    // strptime() fills in just the fields its format names, so the others must start at zero.
    struct tm parts {};
    ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr);
    // timegm() reads the fields as UTC whatever the local zone is. The fraction is cut off here as
    // it is in the two bounds, so a record from the same second passes.
    const time_t stamped = timegm(&parts);
    EXPECT_GE(stamped, before) << lines[at];
    EXPECT_LE(stamped, after) << lines[at];
}

TEST_F(Logging, SeverityRightAlignedInEightColumns)
{
    // The leading blank separates the marker from the level name, giving messages such as "info
    // sev4711" for process 4711.
    const std::string marker = " sev" + std::to_string(getpid());
    QLOG(trace) << "trace" << marker;
    QLOG(debug) << "debug" << marker;
    QLOG(info) << "info" << marker;
    QLOG(warning) << "warning" << marker;
    QLOG(error) << "error" << marker;
    QLOG(fatal) << "fatal" << marker;
    const auto lines = file_lines(*log_path);
    for (const std::string level : {"trace", "debug", "info", "warning", "error", "fatal"}) {
        const int at = find_line(lines, level + marker);
        ASSERT_GE(at, 0) << level;
        const std::string tail = lines[at].substr(lines[at].find(']'));
        // The padding is 8 minus the length of the name: four blanks before "info", three before
        // "trace", one before "warning".
        EXPECT_EQ(tail, "]" + std::string(8 - level.size(), ' ') + level + "  - " + level + marker);
    }
}

TEST_F(Logging, LineBreaksStayInsideOneRecord)
{
    const std::string marker = "multi" + std::to_string(getpid());
    // One record with two line breaks takes three lines in the file, and just the first carries
    // the prefix.
    QLOG(info) << marker << "\nsecond line\n\tthird";
    const auto lines = file_lines(*log_path);
    const int at = find_line(lines, marker);
    ASSERT_GE(at, 0);
    ASSERT_LT(at + 2, static_cast<int>(lines.size()));
    // The 4 is the length of "  - ", so the comparison covers the separator and the marker at the
    // end of the line.
    EXPECT_EQ(lines[at].substr(lines[at].size() - marker.size() - 4), "  - " + marker);
    EXPECT_EQ(lines[at + 1], "second line");
    EXPECT_EQ(lines[at + 2], "\tthird");
}

TEST_F(Logging, ConsoleShowsInfoAndAboveAsBareText)
{
    ConsoleCapture console;
    QLOG(trace) << "console trace";
    QLOG(debug) << "console debug";
    QLOG(info) << "console info";
    QLOG(warning) << "console warning";
    QLOG(error) << "console error";
    QLOG(fatal) << "console fatal";
    // The whole text is compared, so a prefix, a trace or debug record, or a doubled line from a
    // second console sink would all fail here.
    EXPECT_EQ(console.text(), "console info\nconsole warning\nconsole error\nconsole fatal\n");
    // The file still gets everything.
    const auto lines = file_lines(*log_path);
    EXPECT_GE(find_line(lines, "]   trace  - console trace"), 0);
    EXPECT_GE(find_line(lines, "]   debug  - console debug"), 0);
}

TEST_F(Logging, InitializationAnnouncesTheProgram)
{
    test::LogCapture log;
    // The suite has already set logging up as a client. A repeated call still announces itself,
    // with the mode of this call.
    initialize_logging(EMode::server);
    EXPECT_EQ(log.count("info", "logging initialized for QEL server v0.0.2-2198"), 1);
}

TEST_F(Logging, UnusableLogFileFallsBackToConsole)
{
    // Two ways to be unusable: a path whose parent directories do not exist, and a path that is
    // itself a directory.
    const std::string in_missing_dir = *dir + "/missing/sub/qel.log";
    const std::string a_directory = *dir;
    for (const std::string& path : {in_missing_dir, a_directory}) {
        ConsoleCapture console;
        test::LogCapture log;
        EXPECT_NO_THROW(initialize_file_logging(path));
        const std::string expected =
            "ERROR!  Failed to open or use \"" + path + "\" for log output -- file logging will be disabled";
        EXPECT_EQ(console.text(), expected + "\n");
        EXPECT_EQ(log.count("error", expected), 1);
        // The failed sink is gone: logging goes on without throwing.
        EXPECT_NO_THROW(QLOG(error) << "still logging after " << path);
    }
    struct stat st {};
    // stat() must fail, which shows that the missing parent was not created along the way.
    EXPECT_NE(stat((*dir + "/missing").c_str(), &st), 0) << "no directory may be created for the log";
}

TEST(Demangle, KnownAndUnknownNames)
{
    // The first input is a mangled type name and the second a mangled function symbol. Names that
    // are not mangled have to come back unchanged.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"St13runtime_error", "std::runtime_error"},
        {"_ZN3QEL12cpp_demangleERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
         "QEL::cpp_demangle(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"},
        {"main", "main"},
        {"hello world", "hello world"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpp_demangle(c.in), c.out);
}

TEST(Backtrace, OutermostCallerFirstWithDemangledNames)
{
    test::LogCapture log;
    log_backtrace();
    std::istringstream in(log.text());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    static const boost::regex head_re(
        "^debug: BT: captured (\\d+) items from the call stack; logging from least to most recent:$");
    boost::smatch m;
    ASSERT_TRUE(boost::regex_match(line, m, head_re)) << line;
    const int n = std::stoi(m[1].str());
    ASSERT_GT(n, 2);
    std::vector<std::string> entries;
    while (std::getline(in, line))
        entries.push_back(line);
    ASSERT_EQ(entries.size(), static_cast<size_t>(n));
    // Numbers count down while the entries go up: with n = 5, entries[0] starts with "#4: " and
    // entries[4] with "#0: ". rfind() with position 0 tests for a prefix.
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(entries[i].rfind("debug: BT #" + std::to_string(n - 1 - i) + ": ", 0), 0u) << entries[i];
    // Names come demangled between blanks, and the caller comes before the dump itself.
    int dump = -1, caller = -1;
    for (int i = 0; i < n; ++i) {
        if (entries[i].find("( QEL::log_backtrace() +0x") != std::string::npos)
            dump = i;
        if (entries[i].find("( testing::Test::Run() +0x") != std::string::npos)
            caller = i;
    }
    // Both must be found before they are compared, since a caller left at -1 would satisfy the
    // last check by accident.
    EXPECT_GE(dump, 0) << log.text();
    EXPECT_GE(caller, 0) << log.text();
    EXPECT_LT(caller, dump);
}

TEST(ErrorPattern, LogsThenThrows)
{
    const struct {
        bool runtime;
        int err;
        const char* errno_line;
        const char* class_name;
    } cases[] = {
        {true, -1, "Error in void QEL::f(int): errno -1: Unknown error -1", "runtime_error"},
        {false, 2, "Error in void QEL::f(int): errno 2: No such file or directory", "invalid_argument"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        std::string what;
        try {
            if (c.runtime)
                throw_runtime_error("void QEL::f(int)", c.err, "it broke");
            else
                throw_invalid_argument("void QEL::f(int)", c.err, "it broke");
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.runtime);
            what = e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.runtime);
            what = e.what();
        }
        // The string stays empty if nothing was thrown, so this also catches a helper that
        // returns.
        EXPECT_EQ(what, "it broke");
        const std::string text = log.text();
        const std::string tail = std::string("error: ") + c.errno_line + "\nerror: ERROR!  it broke\n" +
                                 "error: ERROR!  Throwing std::" + c.class_name + " due to previous error.\n";
        // The sizes are unsigned, so a shorter text would make the subtraction below wrap round.
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        EXPECT_EQ(text.rfind("debug: BT: captured ", 0), 0u) << "the backtrace comes first";
    }
}

TEST(Printable, ControlCharactersCannotStartALine)
{
    // The literal is split after \x1b because a hexadecimal escape takes in each hex digit that
    // follows, and the next letter is an "e".
    EXPECT_EQ(printable("a\nb\rc\td\x1b" "e\x7f"), "a?b?c?d?e?");
    EXPECT_EQ(printable("plain text: ok"), "plain text: ok");
    // Bytes from 0x80 up pass through, so UTF-8 text stays readable.
    EXPECT_EQ(printable("caf\xc3\xa9"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace QEL
