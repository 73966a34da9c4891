/*
 * Checks the text form of the tracker's cache and its way to disk and back. The TrackerCacheText
 * tests work on strings alone, giving cache_file_text and import_cache_text a fixed clock so that
 * the expected times are exact. The TrackerCacheFile tests go through export_to_cache and
 * import_from_cache on real paths, and judge the outcome by the files and by the captured log.
 * Lines that do not look like entries are skipped, whereas a line that looks right but holds a bad
 * value ends the import with an exception.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/regex.hpp>
#include <boost/system/system_error.hpp>

#include "test_support.hpp"
#include "tracker.hpp"

namespace QEL {
namespace {

using test::ip;

// U1 sorts before U2. Tests that add U2 first therefore show that the output order comes from the
// uuid and not from the order of insertion.
const std::string U1 = "11111111-2222-3333-4444-555555555555";
const std::string U2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

TEST(TrackerCacheText, PathIsNamedAfterTheNetwork)
{
    EXPECT_EQ(cache_file_path(ip("192.168.43.0")), "/var/cache/qel/192.168.43.0.cache");
}

// Both lines start with '#', which no uuid contains, so the import passes over them. The version
// is spelled out here and has to follow the version text that cache_file_text writes.
const std::string HEADER = "# QEL Varrels v0.0.2-2198\n# uuid, overlay address, last connected (seconds since the epoch)\n";
// Lies between the past time 1700000000 and the future time 1900000000 that the tests put into
// entries.
const int64_t CACHE_NOW = 1800000000;

TEST(TrackerCacheText, EntriesInUuidOrderWithTheTimeLastConnected)
{
    Tracker t;
    t.add_inactive_entry(parse_uuid(U2), IPv4());
    t.add_inactive_entry(parse_uuid(U1), ip("192.168.43.7")).disconnected_at = 1700000000;
    EXPECT_EQ(cache_file_text(t, CACHE_NOW), HEADER + U1 + " 192.168.43.7 1700000000 \n" + U2 + " 0.0.0.0 1800000000 \n");
    EXPECT_EQ(cache_file_text(Tracker(), CACHE_NOW), HEADER);
}

// The file stays readable both ways: a file without the time loads (the time away starts now),
// and every line written still matches the pattern that readers without the time use.
TEST(TrackerCacheText, FilesWithAndWithoutTheTimeLoad)
{
    Tracker t;
    import_cache_text(t,
                      "# QEL Varrels v0.0.2-2198\n" + U1 + " 192.168.43.7 \n" + U2 + " 192.168.43.8 1700000000 \n" +
                          "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb 192.168.43.9 1900000000 \n",
                      CACHE_NOW);
    // The lookups below use operator[], which would add a missing entry, so the number of entries
    // is checked first.
    ASSERT_EQ(t.trk_map.size(), 3u);
    EXPECT_EQ(t.trk_map[parse_uuid(U1)].disconnected_at, CACHE_NOW);
    EXPECT_EQ(t.trk_map[parse_uuid(U2)].disconnected_at, 1700000000);
    // A time ahead of the clock counts as now.
    EXPECT_EQ(t.trk_map[parse_uuid("bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb")].disconnected_at, CACHE_NOW);

    // The closing .* swallows the time column. Header lines fail at the first character, since '#'
    // is not in the uuid's character class.
    const boost::regex two_columns("^([-A-Za-z0-9]{36}) ([0-9\\.]{7,15}).*$");
    std::istringstream written(cache_file_text(t, CACHE_NOW));
    std::string line;
    std::vector<std::string> read;
    while (std::getline(written, line)) {
        boost::smatch m;
        if (boost::regex_match(line, m, two_columns))
            read.push_back(m[1].str() + " " + m[2].str());
    }
    EXPECT_EQ(read, (std::vector<std::string>{U1 + " 192.168.43.7", U2 + " 192.168.43.8",
                                              "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb 192.168.43.9"}));
}

TEST(TrackerCacheText, RoundTripGivesInactiveEntries)
{
    test::TestHull hull;  // activation consults the hull; it must outlive the link
    Tracker written;
    auto c = std::make_shared<TCPConnection>();
    // The socket is opened but not connected, and the endpoint is filled in by hand, so the test
    // needs no peer.
    c->socket.open(boost::asio::ip::tcp::v4());
    c->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.2"), 43439);
    written.add_active_entry(parse_uuid(U1), ip("192.168.43.7"), c);
    written.add_inactive_entry(parse_uuid(U2), IPv4());

    Tracker read;
    import_cache_text(read, cache_file_text(written, CACHE_NOW), CACHE_NOW);
    ASSERT_EQ(read.trk_map.size(), 2u);
    const TrackerData& one = read.trk_map[parse_uuid(U1)];
    // The connection and its state are not part of the text, so a client that was connected when
    // written comes back as inactive.
    EXPECT_FALSE(one.active);
    EXPECT_FALSE(one.connection);
    EXPECT_TRUE(one.other_addresses.empty());
    EXPECT_EQ(one.qel_address, ip("192.168.43.7"));
    EXPECT_EQ(read.uuid_for_destination(ip("192.168.43.7")), parse_uuid(U1));
    const TrackerData& two = read.trk_map[parse_uuid(U2)];
    EXPECT_TRUE(two.qel_address.is_unspecified());
    // Two clients but one mapped address: an unspecified address gets no place in qel_map, where
    // clients without one would collide.
    EXPECT_EQ(read.qel_map.size(), 1u);
    EXPECT_EQ(read.trk_map[parse_uuid(U1)].disconnected_at, CACHE_NOW);
    // A connected client is written with the current time, and its inactive copy took over that
    // same time, so both texts agree.
    EXPECT_EQ(cache_file_text(read, CACHE_NOW), cache_file_text(written, CACHE_NOW));
}

TEST(TrackerCacheText, OnlyMatchingLinesAreRead)
{
    // U1 stands on three lines with a different address on each, so the address that ends up in
    // the tracker tells which line was read.
    const std::string text = "# QEL Varrels v0.0.2-2198\n"
                             "\n"
                             "# " + U1 + " 10.0.0.1 \n"
                             "1111111-2222-3333-4444-555555555555 10.0.0.2 \n"   // 35-character uuid
                             + U1 + "  10.0.0.3\n"                                // two blanks
                             + U1 + " 10.0.0.4\n"                                 // no trailing blank
                             + U2 + " 10.0.0.5 anything after the address\n"
                             + U2;                                                // no address, no newline
    Tracker t;
    import_cache_text(t, text, CACHE_NOW);
    ASSERT_EQ(t.trk_map.size(), 2u);
    EXPECT_EQ(t.trk_map[parse_uuid(U1)].qel_address, ip("10.0.0.4"));
    EXPECT_EQ(t.trk_map[parse_uuid(U2)].qel_address, ip("10.0.0.5"));
    EXPECT_EQ(t.qel_map.size(), 2u);
}

TEST(TrackerCacheText, UnparsableAddressStopsTheImport)
{
    Tracker t;
    try {
        import_cache_text(t, U1 + " 10.0.0.1 \n" + U2 + " 300.1.2.3 \n" + "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb 10.0.0.3 \n",
                          CACHE_NOW);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::invalid_argument);
    }
    // The import is not undone on failure: the entry before the bad line stays, and the good line
    // after it is not reached.
    EXPECT_EQ(t.trk_map.size(), 1u);
    EXPECT_TRUE(t.exists(parse_uuid(U1)));
}

TEST(TrackerCacheText, UnparsableUuidStopsTheImport)
{
    Tracker t;
    try {
        // The text has the length and the kind of characters that the two-column pattern accepts,
        // but z is no hexadecimal digit, so it is the uuid parser that refuses it.
        import_cache_text(t, "zzzzzzzz-2222-3333-4444-555555555555 10.0.0.1 \n", CACHE_NOW);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid uuid string");
    }
    EXPECT_TRUE(t.trk_map.empty());
}

// These use the real cache directory path with networks from the documentation ranges, and clean
// up. The directory is this process's own (an empty tmpfs in a private mount namespace): the
// sanitized and the normal unit tests run at the same moment and must not see each other's files.
class TrackerCacheFile : public ::testing::Test {
protected:
    // The private directory has to be in place before anything looks at /var/cache, and
    // directory_existed has to be taken before a test can create the directory. A failed ASSERT
    // here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        ASSERT_EQ(test::private_var_cache(), "");
        struct stat st;
        directory_existed = ::stat("/var/cache/qel", &st) == 0;
        for (const std::string& p : {cache_file_path(network), cache_file_path(blocked)})
            ASSERT_NE(::access(p.c_str(), F_OK), 0) << p << " exists already";
    }
    // Results are ignored because a given test creates only some of these paths.
    void TearDown() override
    {
        std::remove(cache_file_path(network).c_str());
        // rmdir removes only empty directories, so the file inside goes before the directory that
        // holds it.
        std::remove((cache_file_path(blocked) + "/occupied").c_str());
        ::rmdir(cache_file_path(blocked).c_str());
        // This sibling of the blocked path, ending in the process id, would keep the cache
        // directory from being empty and so from being removed below.
        std::remove((cache_file_path(blocked) + "_" + std::to_string(::getpid())).c_str());
        if (!directory_existed)
            ::rmdir("/var/cache/qel");
    }
    // A missing file and an empty one both give an empty string.
    static std::string contents(const std::string& path)
    {
        std::ifstream in(path);
        std::ostringstream os;
        os << in.rdbuf();
        return os.str();
    }

    const IPv4 network = ip("198.51.100.0");
    const IPv4 blocked = ip("203.0.113.0");
    bool directory_existed = false;
    test::LogCapture log;
};

TEST_F(TrackerCacheFile, EmptyTrackerWritesNothing)
{
    Tracker().export_to_cache(network);
    // cache_file_text gives the two header lines for an empty tracker, but the export does not
    // create a file just for those.
    EXPECT_NE(::access(cache_file_path(network).c_str(), F_OK), 0);
    EXPECT_EQ(log.text(), "");
}

TEST_F(TrackerCacheFile, ExportThenImport)
{
    Tracker t;
    t.add_inactive_entry(parse_uuid(U2), ip("198.51.100.9")).disconnected_at = 1700000000;
    t.add_inactive_entry(parse_uuid(U1), IPv4()).disconnected_at = 1700000001;
    t.export_to_cache(network);
    const std::string path = cache_file_path(network);
    // Both entries carry times in the past, so the clock does not show in the text and the
    // comparison is exact.
    EXPECT_EQ(contents(path), cache_file_text(t, CACHE_NOW));
    EXPECT_EQ(log.count("trace", "saved 2 entries to " + path), 1);
    struct stat st;
    ASSERT_EQ(::stat("/var/cache/qel", &st), 0);
    // The mode can be checked only on a directory that the export itself created.
    if (!directory_existed) {
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    Tracker read;
    read.add_inactive_entry(parse_uuid("cccccccc-cccc-cccc-cccc-cccccccccccc"), ip("198.51.100.3"));
    read.import_from_cache(network);
    EXPECT_EQ(read.trk_map.size(), 3u);
    EXPECT_EQ(read.uuid_for_destination(ip("198.51.100.9")), parse_uuid(U2));
    // The logged number is the size of the tracker after the import: one entry that was there
    // before plus two from the file.
    EXPECT_EQ(log.count("info", "imported 3 entries from cache for network 198.51.100.0"), 1);
}

TEST_F(TrackerCacheFile, MissingFileImportsNothing)
{
    Tracker t;
    t.import_from_cache(network);
    EXPECT_TRUE(t.trk_map.empty());
    // A missing file is an ordinary case: it is logged at trace level and the info message about
    // imported entries is left out.
    EXPECT_EQ(log.count("trace", "cannot import tracker data from " + cache_file_path(network)), 1);
    EXPECT_EQ(log.count("info", "imported"), 0);
}

TEST_F(TrackerCacheFile, UnwritableFileIsLoggedNotThrown)
{
    // A non-empty directory where the file should be: the final rename cannot replace it.
    ::mkdir("/var/cache/qel", 0700);
    const std::string path = cache_file_path(blocked);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    std::ofstream(path + "/occupied") << "x";

    Tracker t;
    t.add_inactive_entry(parse_uuid(U1), ip("203.0.113.5"));
    EXPECT_NO_THROW(t.export_to_cache(blocked));
    EXPECT_EQ(log.count("error", "failed to export server's cache to " + path), 1);
    // The message about saved entries must not appear once the rename has failed.
    EXPECT_EQ(log.count("trace", "saved "), 0);
    EXPECT_EQ(contents(path + "/occupied"), "x");
}

}  // namespace
}  // namespace QEL
