/*
 * Exercises reading, replacing and appending files, mostly inside a scratch directory that each
 * test creates for itself. Results are checked with plain stream and stat helpers instead of the
 * functions under test, and the log records are compared as well. Failures are provoked with
 * missing directories, a directory in the target's place and a file-size limit; after a failed
 * write the target must be as it was. The umask and the size limit apply to the whole process, so
 * scope objects hold them for as short a time as needed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "files.hpp"
#include "test_support.hpp"

namespace QEL {
namespace {

// A private scratch directory, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/qel_helpers_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Returns the bytes exactly as stored, whereas read_file would add a missing final newline and
// hide the difference.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next line runs.
void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The counts in the log describe the returned text, not the file: "a\nb" is 3 bytes on disk but is
// reported as 2 lines and 4 bytes. Carriage returns and empty lines are kept, and a final newline
// is not doubled.
TEST(Files, ReadFileEndsEveryLine)
{
    TempDir dir;
    const std::string path = dir.file("two_lines");
    put(path, "a\nb");
    test::LogCapture log;
    EXPECT_EQ(read_file(path), "a\nb\n");
    EXPECT_EQ(log.count("trace", "reading " + path), 1);
    EXPECT_EQ(log.count("trace", "read 2 lines (4 bytes) from " + path), 1);

    put(path, "x\r\n\ny\n");
    EXPECT_EQ(read_file(path), "x\r\n\ny\n");
}

// The caller can't tell a missing file from an empty one by the result.
TEST(Files, ReadMissingFileIsEmpty)
{
    test::LogCapture log;
    EXPECT_EQ(read_file("/nonexistent/qel/file"), "");
    EXPECT_EQ(log.count("trace", "read 0 lines (0 bytes) from /nonexistent/qel/file"), 1);
}

// The process umask is restored whatever the test does.
class UmaskScope {
public:
    // umask sets the new mask and returns the previous one, so a single call does both.
    explicit UmaskScope(mode_t m) : old(umask(m)) {}
    ~UmaskScope() { umask(old); }

private:
    mode_t old;
};

TEST(Files, WriteFileCreatesAndReplaces)
{
    TempDir dir;
    const std::string path = dir.file("hosts");
    // Under this mask a plain create with 0644 would give 0600, so the expected 0644 shows that
    // the mode is set explicitly.
    UmaskScope strict(077);
    test::LogCapture log;

    ASSERT_TRUE(write_file(path, "one\ntwo\n"));
    EXPECT_EQ(slurp(path), "one\ntwo\n");
    EXPECT_EQ(mode_of(path), 0644u) << "a new file must be readable by everyone despite the umask";
    EXPECT_EQ(log.count("trace", "writing 2 lines (8 bytes) to " + path), 1);

    for (mode_t m : {0600u, 0640u, 0755u}) {
        ASSERT_EQ(chmod(path.c_str(), m), 0);
        ASSERT_TRUE(write_file(path, "three\n"));
        EXPECT_EQ(slurp(path), "three\n");
        EXPECT_EQ(mode_of(path), m) << "the replacement must keep the mode of the original";
    }
    // The text goes first to a file named after the target and the process id, which is then
    // renamed over it. Nothing may remain under that name.
    EXPECT_EQ(access((path + "_" + std::to_string(getpid())).c_str(), F_OK), -1);
}

// Here the temporary file is written in full and only the rename fails, so write_file has to
// remove it itself.
TEST(Files, FailedRenameLeavesNothingBehind)
{
    TempDir dir;
    // A directory cannot be replaced by a file.
    const std::string path = dir.file("occupied");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    const std::string tmp = path + "_" + std::to_string(getpid());
    test::LogCapture log;

    EXPECT_FALSE(write_file(path, "text\n"));
    EXPECT_EQ(log.count("error", "error renaming " + tmp + " to " + path + " (rc=-1)"), 1) << log.text();
    EXPECT_EQ(access(tmp.c_str(), F_OK), -1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Files, MissingDirectoryIsLoggedNotThrown)
{
    test::LogCapture log;
    // Starts as true so that the false checked below can only come from write_file.
    bool result = true;
    EXPECT_NO_THROW(result = write_file("/nonexistent/qel/hosts", "x\n"));
    EXPECT_FALSE(result);
    EXPECT_EQ(log.count("error", "/nonexistent/qel/hosts_"), 1) << log.text();
}

TEST(Files, PartialWriteKeepsTheOriginal)
{
    TempDir dir;
    const std::string path = dir.file("hosts");
    put(path, "original\n");
    // The limit holds for every file of the process, log files included: keep it far above
    // anything the tests log, and write more than it allows.
    const rlim_t limit_bytes = 4 << 20;
    const std::string big(limit_bytes + 4096, 'x');
    test::LogCapture log;
    bool result = true;
    {
        // The limit ends with this block, before the checks. The text is 4096 bytes longer than
        // the 4194304 allowed, so the write stops part-way.
        test::FileSizeLimit limit(limit_bytes);
        result = write_file(path, big);
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(slurp(path), "original\n");
    EXPECT_EQ(access((path + "_" + std::to_string(getpid())).c_str(), F_OK), -1);
    EXPECT_EQ(log.count("error", path + " left unchanged"), 1) << log.text();
}

TEST(Files, ReplaceSetsTheGivenModeWhateverTheUmask)
{
    TempDir dir;
    const std::string path = dir.file("qel.conf");
    // The second round replaces the file left by the first, so both creating and replacing are
    // covered.
    for (mode_t mask : {0000u, 0077u}) {
        UmaskScope scope(mask);
        ASSERT_TRUE(replace_file(path, "port=43439\n", 0600).ok());
        EXPECT_EQ(slurp(path), "port=43439\n");
        EXPECT_EQ(mode_of(path), 0600u) << "umask " << mask;
    }
}

TEST(Files, AppendMakesTheFileOwnerOnlyAndAddsTheText)
{
    TempDir dir;
    const std::string path = dir.file("qel.conf");
    UmaskScope open_mask(0);
    ASSERT_TRUE(append_file(path, "a=1\n", 0600).ok()) << "a missing file is created";
    EXPECT_EQ(mode_of(path), 0600u);
    // Widened on purpose: appending must bring an existing file back to 0600, not only create new
    // ones that way.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(append_file(path, "b=2\n", 0600).ok());
    EXPECT_EQ(slurp(path), "a=1\nb=2\n");
    EXPECT_EQ(mode_of(path), 0600u);

    const FileWrite missing = append_file(dir.file("no/such/dir"), "x\n", 0600);
    EXPECT_EQ(missing.failed, FileWrite::opening);
    EXPECT_EQ(missing.error, ENOENT);
}

// A write that stops part-way (a full disk; here the file-size limit, which fails the same way)
// takes back what went in: a key line cut short must never be read as a key.
TEST(Files, FailedAppendLeavesTheFileAsItWas)
{
    TempDir dir;
    const std::string path = dir.file("qel.conf");
    const std::string before = "# settings\nserver_uuid=6b1f3c1e-0d2a-4c5e-9a0b-111111111111\n";
    put(path, before);
    FileWrite w;
    {
        // Room for a few bytes of the text only.
        test::FileSizeLimit limit(before.size() + 5);
        w = append_file(path, "\ncipher_iv=000102030405060708090a0b0c0d0e0f\n\n", 0600);
    }
    EXPECT_EQ(w.failed, FileWrite::writing);
    EXPECT_EQ(w.error, EFBIG);
    EXPECT_EQ(slurp(path), before);
}

}  // namespace
}  // namespace QEL
