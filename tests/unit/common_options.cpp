/*
 * Checks how settings travel from the configuration file and the command line into the program.
 * The same file is read in two ways: a line reader collects key and value pairs in a map, which
 * serves the UUID and cipher items, and the options library fills the process-wide Hull values,
 * with the command line stored before the file. Because those values are static, both fixtures
 * reset them around a test. The later tests drive a whole hull in a private directory and compare
 * its log, its exceptions and the files it writes, including their permissions.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options/errors.hpp>
#include <gtest/gtest.h>

#include "cipher.hpp"
#include "conf_template.hpp"
#include "files.hpp"
#include "hull.hpp"
#include "options.hpp"
#include "test_support.hpp"

namespace po = boost::program_options;

namespace QEL {
namespace {

TEST(ConfigLine, ItemsAndNonItems)
{
    // A value runs from the first '=' to a '#' or the end of the line and is trimmed, so
    // "log=/var/log/a=b.log" keeps its second '=' and "x#y" yields "x". Blanks inside a value
    // stay. A line whose value is empty after trimming is no item, nor is one whose key contains a
    // blank or a dot.
    const struct {
        const char* line;
        bool item;
        const char* key;
        const char* value;
    } cases[] = {
        {"port=43439", true, "port", "43439"},
        {"port   =   1234  # the usual one", true, "port", "1234"},
        {"  \tserver_uuid = 01234567-89ab-cdef-0123-456789abcdef\r", true, "server_uuid",
         "01234567-89ab-cdef-0123-456789abcdef"},
        {"server=203.0.113.45 qel-hub.example.net", true, "server", "203.0.113.45 qel-hub.example.net"},
        {"a-B_9=x#y", true, "a-B_9", "x"},
        {"log=/var/log/a=b.log", true, "log", "/var/log/a=b.log"},
        {"#port=1234", false, "", ""},
        {"# PORT", false, "", ""},
        {"", false, "", ""},
        {"   ", false, "", ""},
        {"stats=", false, "", ""},
        {"stats= ", false, "", ""},
        {"port = # nothing", false, "", ""},
        {"port 1234", false, "", ""},
        {"=1234", false, "", ""},
        {"po rt=1234", false, "", ""},
        {"port.x=1", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string key = "untouched", value = "untouched";
        EXPECT_EQ(parse_config_line(c.line, key, value), c.item) << c.line;
        if (c.item) {
            EXPECT_EQ(key, c.key) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        } else {
            // A line that is no item must leave the caller's key as it was. Nothing is checked
            // about the value, so callers should not rely on it after a false result.
            EXPECT_EQ(key, "untouched") << c.line;
        }
    }
}

TEST(ConfigItems, LastDuplicateWinsWithAWarning)
{
    // "stats=" has no value, so the line reader drops it and it is missing from the expected map.
    // The entry already in the map stays, which shows that reading adds to the map instead of
    // replacing it.
    std::istringstream in("# QEL configuration\nport=1\n\nstats=\nport = 2 # again\nnetwork=10.0.0.0/24\n");
    StrMap config{{"conf_filename", "/tmp/x.conf"}};
    test::LogCapture log;
    read_config_items(in, config);
    EXPECT_EQ(config, (StrMap{{"conf_filename", "/tmp/x.conf"}, {"port", "2"}, {"network", "10.0.0.0/24"}}));
    EXPECT_EQ(log.text(), "warning: found duplicate configuration entry:\n\tport=1\nor:\tport=2\n");
}

TEST(ConfigItems, CipherValuesNeverReachTheLog)
{
    const std::string iv1 = "000102030405060708090a0b0c0d0e0f";
    const std::string iv2 = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
    const std::string key1(64, 'a');
    const std::string key2(64, 'b');
    std::istringstream in("cipher_iv=" + iv1 + "\ncipher_key=" + key1 + "\ncipher_iv=" + iv2 + "\ncipher_key=" +
                          key2 + "\n");
    StrMap config;
    test::LogCapture log;
    read_config_items(in, config);
    EXPECT_EQ(config["cipher_iv"], iv2);
    EXPECT_EQ(config["cipher_key"], key2);
    // One warning for the repeated iv and one for the repeated key. The later value wins as for
    // other items, but both sides of the message are masked.
    EXPECT_EQ(log.count("warning", "found duplicate configuration entry:"), 2);
    const std::string text = log.text();
    EXPECT_NE(text.find("\tcipher_iv=<hidden>\nor:\tcipher_iv=<hidden>"), std::string::npos) << text;
    EXPECT_NE(text.find("\tcipher_key=<hidden>\nor:\tcipher_key=<hidden>"), std::string::npos) << text;
    for (const auto& secret : {iv1, iv2, key1, key2})
        EXPECT_EQ(text.find(secret), std::string::npos);
}

TEST(ConfigItems, TemplateHoldsOnlyTheIntendedActiveSettings)
{
    // Builds the text once from pointer and length and once through the getter; a length that also
    // counted a terminator, or cut off the end, would make the two differ.
    EXPECT_EQ(std::string(qel_conf_template, qel_conf_template_len), get_qel_conf_template());
    std::istringstream in(get_qel_conf_template());
    StrMap config;
    read_config_items(in, config);
    // The template also holds an active "stats=" line, which the line reader skips for want of a
    // value. The options library does see it, as the blank template test further down shows.
    EXPECT_EQ(config, (StrMap{{"graphviz", "/var/log/qel_network.gv"},
                              {"network", "192.168.43.0/24"},
                              {"port", "43439"},
                              {"scorecard", "/var/log/qel.stats"}}));
}

TEST(ConfigItems, UnknownKeysAreFoundWithTheirLines)
{
    const struct {
        const char* text;
        std::vector<std::pair<std::string, unsigned>> unknown;
    } cases[] = {
        // Options of the other program and the file's own items are known to both programs.
        {"server=hub\ngraphviz=/x.gv\nnetwork=10.0.0.0/24\nsequential=\nupnptimeout=0\nport=1\nlog=/l\n"
         "stats=\nscorecard=/s\nconf=/c\nhelp=\nversion=\nserver_uuid=u\nclient_uuid=u\ncipher_iv=x\n"
         "cipher_key=y\n",
         {}},
        {"sever=10.0.0.1\n# netwrok=commented out\n\n  netwrok = 10.1.0.0/24 # typo\n", {{"sever", 1}, {"netwrok", 4}}},
        // Items the options library reads although the line reader skips them: no value, odd keys.
        {"sequentail=\nport.x=1\nStats=\n", {{"sequentail", 1}, {"port.x", 2}, {"Stats", 3}}},
        // A section puts its name in front of the keys that follow it.
        {"port=1\n[client]\nserver=hub\n", {{"client.server", 3}}},
        {"conf_filename=/etc/other.conf\nport=1\nport=2\ncipher_kye=00\n",
         {{"conf_filename", 1}, {"cipher_kye", 4}}},
        {"#only=comments\n\n   \n", {}},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        std::vector<std::pair<std::string, unsigned>> found;
        for (const UnknownConfigItem& item : unknown_config_items(in))
            found.emplace_back(item.key, item.line);
        EXPECT_EQ(found, c.unknown) << c.text;
    }
    // A freshly written configuration must not produce warnings about its own contents.
    std::istringstream in(get_qel_conf_template());
    EXPECT_TRUE(unknown_config_items(in).empty());
}

TEST(ConfigItems, TemplateSectionsInOrder)
{
    const std::string text = get_qel_conf_template();
    size_t at = 0;
    for (const char* title : {"GRAPHVIZ", "ADDRESS_LEASE_DAYS", "LINK_SECURITY", "LINK_TIMEOUT", "LOG", "METRICS_FILE", "NETWORK", "PORT",
                              "SCORECARD", "SEQUENTIAL", "SERVER", "SOCKET_BUFFER", "STATS",
                              "CIPHER_IV and CIPHER_KEY", "CLIENT_UUID and SERVER_UUID"}) {
        // Each section after the first follows two empty lines.
        const std::string heading = (at == 0 ? std::string() : std::string("\n\n\n")) + "# " + title + "\n";
        // The search starts at `at`, behind the start of the previous heading, so a title found
        // there is also in the right order. The first of the three newlines ends the previous
        // section's last line; the other two are the empty lines.
        const size_t found = text.find(heading, at);
        ASSERT_NE(found, std::string::npos) << title << " missing or out of order";
        EXPECT_TRUE(at != 0 || found == 0) << "the template starts with its first section";
        // Adding 1 moves past the match and also makes `at` nonzero after the first title, found
        // at 0. That is what switches the heading to the form with leading newlines and limits the
        // start-of-text check to the first section.
        at = found + 1;
    }
    size_t breaks = 0;
    // Advancing by one character would count a run of four newlines as two breaks. Fifteen
    // sections therefore give 14 only when no gap is wider, which the last check states on its
    // own.
    for (size_t p = text.find("\n\n\n"); p != std::string::npos; p = text.find("\n\n\n", p + 1))
        ++breaks;
    EXPECT_EQ(breaks, 14u) << "fifteen sections, nothing else separated like one";
    EXPECT_EQ(text.find("\n\n\n\n"), std::string::npos);
}

// The process-wide option values as they are before any parse.
void reset_option_statics()
{
    // These values are static and parsing writes straight into them, so a setting left out here
    // would leak from one test into the next. An option value added to Hull and filled by the
    // parser belongs in this list too.
    Hull::conf_filename = "/etc/qel.conf";
    Hull::log_filename.clear();
    Hull::scorecard.clear();
    Hull::gv_filename.clear();
    Hull::network_str.clear();
    Hull::addr.clear();
    Hull::port = 0;
    Hull::upnp_timeout = 1000;
    Hull::upnp_enabled = false;
    Hull::sequential = false;
    Hull::socket_buffer = 0;
    Hull::link_timeout = 30;
    Hull::link_security = LinkSecurity::none;
}

std::string help_text(EMode mode)
{
    std::ostringstream os;
    os << build_options_description(mode);
    return os.str();
}

// Keeps the process-wide option values of one test away from the next.
class OptionValues : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() { reset_option_statics(); }

    // Parses `args` (program name added) and then `file` the way the hull does.
    static po::variables_map parse(EMode mode, std::vector<std::string> args, const std::string& file = "")
    {
        args.insert(args.begin(), "qel_test");
        // The pointers lead into the strings of `args`, so that vector must not change once they
        // are taken. The null pointer at the end copies what main() receives and is not counted in
        // the argument count.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const auto desc = build_options_description(mode);
        po::variables_map vm;
        // The order decides who wins: a variables_map keeps a value that was given explicitly when
        // a later store brings another for the same option. Storing the file first would let it
        // override the command line.
        store_command_line(desc, static_cast<int>(args.size()), argv.data(), vm);
        std::istringstream in(file);
        store_config_file(desc, in, vm);
        return vm;
    }
};

TEST_F(OptionValues, DefaultsFillTheHullValues)
{
    const auto vm = parse(EMode::server, {});
    EXPECT_EQ(Hull::conf_filename, "/etc/qel.conf");
    EXPECT_EQ(Hull::log_filename, "/var/log/qel_server.log");
    EXPECT_EQ(Hull::network_str, "192.168.43.0/24");
    EXPECT_EQ(Hull::port, 43439);
    EXPECT_EQ(Hull::upnp_timeout, 1000);
    // Options without a default stay out of the map until someone gives them, so a sum of zero
    // means that none of the four is present.
    EXPECT_EQ(vm.count("scorecard") + vm.count("graphviz") + vm.count("stats") + vm.count("sequential"), 0u);

    // Runs without a reset in between: the default of the new mode has to write over the log file
    // name left by the server's parse.
    parse(EMode::client, {});
    EXPECT_EQ(Hull::log_filename, "/var/log/qel_client.log");
}

TEST_F(OptionValues, CommandLineWinsOverFileWinsOverDefault)
{
    // The port comes from both sources and the command line's 1234 beats the file's 43440. The
    // timeout and the network are in the file alone and replace their defaults.
    parse(EMode::server, {"--port", "1234"}, "port=43440\nupnptimeout=0\nnetwork = 10.7.7.0/24\n");
    EXPECT_EQ(Hull::port, 1234);
    EXPECT_EQ(Hull::upnp_timeout, 0);
    EXPECT_EQ(Hull::network_str, "10.7.7.0/24");

    parse(EMode::client, {"--server=203.0.113.9"}, "server=qel-hub.example.net\nport=5555\n");
    EXPECT_EQ(Hull::addr, "203.0.113.9");
    EXPECT_EQ(Hull::port, 5555);
}

TEST_F(OptionValues, ImplicitValues)
{
    // Without a value these options take their implicit path. For the scorecard that path depends
    // on the program, as the client's parse below shows; a path given in the file replaces it.
    auto vm = parse(EMode::server, {"--scorecard", "--graphviz"});
    EXPECT_EQ(vm.count("scorecard"), 1u);
    EXPECT_EQ(Hull::scorecard, "/var/log/qel_server.stats");
    EXPECT_EQ(Hull::gv_filename, "/var/log/qel.gv");

    parse(EMode::client, {"--scorecard"});
    EXPECT_EQ(Hull::scorecard, "/var/log/qel_client.stats");

    parse(EMode::server, {}, "scorecard=/srv/qel/score.stats\n");
    EXPECT_EQ(Hull::scorecard, "/srv/qel/score.stats");
}

TEST_F(OptionValues, SwitchesAndUnknownKeysInTheFile)
{
    // Switches are written in the file with an empty value and count as present. Keys the program
    // has no option for, such as the UUID and cipher items read by the line reader, are passed
    // over here, whereas an unknown option on the command line is an error.
    const auto vm = parse(EMode::server, {},
                          "stats=\nsequential=\nserver_uuid=01234567-89ab-cdef-0123-456789abcdef\n"
                          "cipher_iv=000102030405060708090a0b0c0d0e0f\nserver=203.0.113.45\n");
    EXPECT_EQ(vm.count("stats"), 1u);
    EXPECT_EQ(vm.count("sequential"), 1u);
    EXPECT_EQ(vm.count("server"), 0u) << "the server does not know the client's option";
    EXPECT_TRUE(Hull::addr.empty());
}

TEST_F(OptionValues, BlankTemplateIsAcceptedByBothPrograms)
{
    auto vm = parse(EMode::server, {}, get_qel_conf_template());
    EXPECT_EQ(Hull::gv_filename, "/var/log/qel_network.gv");
    EXPECT_EQ(Hull::scorecard, "/var/log/qel.stats");
    EXPECT_EQ(Hull::network_str, "192.168.43.0/24");
    EXPECT_EQ(Hull::port, 43439);
    EXPECT_EQ(vm.count("stats"), 1u);
    EXPECT_EQ(vm.count("sequential"), 0u);

    // Without this reset the server's graphviz path would still be in the static value, and the
    // last check could not tell whether the client had read the key.
    reset();
    vm = parse(EMode::client, {}, get_qel_conf_template());
    EXPECT_EQ(Hull::scorecard, "/var/log/qel.stats");
    EXPECT_EQ(vm.count("server"), 0u);
    EXPECT_TRUE(Hull::gv_filename.empty());
}

TEST_F(OptionValues, BadValuesThrow)
{
    // The ports cover both ends of the range and text before or after the digits. The client
    // refuses the server's options on the command line although it ignores them in a shared file.
    // A key given twice is an error for the options library, while the line reader warns and takes
    // the later one.
    const struct {
        EMode mode;
        std::vector<std::string> args;
        const char* file;
    } cases[] = {
        {EMode::server, {"--port", "abc"}, ""},
        {EMode::server, {"--port=-1"}, ""},
        {EMode::server, {"--port=65536"}, ""},
        {EMode::client, {"--port= 80"}, ""},
        {EMode::server, {}, "port=12ab\n"},
        {EMode::server, {"--upnptimeout", "soon"}, ""},
        {EMode::server, {"--no-such-option"}, ""},
        {EMode::server, {"--server", "203.0.113.45"}, ""},
        {EMode::client, {"--graphviz"}, ""},
        {EMode::client, {"--network", "10.0.0.0/24"}, ""},
        {EMode::client, {"--sequential"}, ""},
        {EMode::client, {"--upnptimeout", "5"}, ""},
        {EMode::server, {}, "port=1\nport=2\n"},
        {EMode::server, {}, "stats\n"},
    };
    for (const auto& c : cases) {
        std::string what;
        EXPECT_THROW(parse(c.mode, c.args, c.file), po::error)
            << (c.args.empty() ? c.file : c.args[0]);
    }
    // The largest port is fine.
    parse(EMode::server, {"--port", "65535"});
    // 65535 is the last value below the refused 65536, so this pins the upper limit from the
    // accepted side.
    EXPECT_EQ(Hull::port, 65535);
}

// The options every link shares: a default that the parse writes over what was there, the
// file's value, the command line's over the file's, the largest accepted value, refused ones
// (the error names the option), and the help line (the description wraps at 80 columns, so it is
// compared as one line of text).
TEST_F(OptionValues, LinkOptionsFromEitherSourceWithTheirLimitsAndHelp)
{
    // One row per option. `value` returns the static setting as text, so names and numbers can be
    // compared by the same code. `spoil` puts in something other than the default first; otherwise
    // a parse that wrote nothing would pass the default check.
    const struct {
        const char* name;
        std::string (*value)();
        void (*spoil)();  // a value the parse must replace
        const char* default_value;
        const char* in_file;
        const char* on_command_line;
        const char* largest;  // nullptr: not a number
        // Some refused values sit right beside a limit: 2147483648 is one above the largest
        // socket_buffer, and a link_timeout of 1 is below the minimum of 2 although 0 is allowed.
        // 4294967326 is 2^32 + 30 and would pass as 30 if it were cut to 32 bits before the range
        // check.
        std::vector<const char*> refused;
        const char* help;
    } options[] = {
        {"link_security", [] { return std::string(link_security_name(Hull::link_security)); },
         [] { Hull::link_security = LinkSecurity::tls; }, "none", "tls", "none", nullptr,
         {"TLS", "ssl", "", "tls1.3", "none "},
         "--link_security arg (=none) none, or tls: TLS 1.3 keyed by the cipher values on every link (same on every "
         "host)"},
        {"socket_buffer", [] { return std::to_string(Hull::socket_buffer); }, [] { Hull::socket_buffer = 7; }, "0",
         "2048", "65536", "2147483647", {"-1", "abc", "2147483648", "12k", " 5"},
         "--socket_buffer arg (=0) socket send and receive buffer size in bytes for every link (0 lets the kernel size "
         "them)"},
        {"link_timeout", [] { return std::to_string(Hull::link_timeout); }, [] { Hull::link_timeout = 7; }, "30", "0",
         "90", "86400", {"-1", "1", "abc", "86401", "30s", " 5", "4294967326"},
         "--link_timeout arg (=30) seconds (at least 2) after which a link whose path went silent fails (0 keeps the "
         "system's TCP timing)"},
    };
    for (EMode mode : {EMode::server, EMode::client}) {
        // Reading word by word and joining with single blanks undoes the line wrapping and the
        // column padding, so a help entry that spans several lines can be found as one string.
        std::istringstream words(help_text(mode));
        std::string flat, word;
        while (words >> word)
            flat += (flat.empty() ? "" : " ") + word;
        for (const auto& o : options) {
            SCOPED_TRACE(std::string(o.name) + (mode == EMode::server ? " (server)" : " (client)"));
            const std::string option = std::string("--") + o.name;
            reset();
            o.spoil();
            parse(mode, {});
            EXPECT_EQ(o.value(), o.default_value);
            parse(mode, {}, std::string(o.name) + "=" + o.in_file + "\n");
            EXPECT_EQ(o.value(), o.in_file);
            parse(mode, {option, o.on_command_line}, std::string(o.name) + "=" + o.in_file + "\n");
            EXPECT_EQ(o.value(), o.on_command_line) << "the command line wins";
            if (o.largest) {
                parse(mode, {option + "=" + o.largest});
                EXPECT_EQ(o.value(), o.largest);
            }
            for (const char* bad : o.refused) {
                try {
                    parse(mode, {option + "=" + bad});
                    ADD_FAILURE() << "accepted '" << bad << "'";
                } catch (const po::error& e) {
                    // An operator has to learn which setting was wrong, so the message must
                    // contain the option's name whichever value was refused.
                    EXPECT_NE(std::string(e.what()).find(o.name), std::string::npos) << e.what();
                }
            }
            EXPECT_NE(flat.find(o.help), std::string::npos) << flat;
        }
    }
}

TEST_F(OptionValues, MalformedCipherLineIsNotQuoted)
{
    // The line below lacks its '=', so the options library rejects it, and its usual message would
    // quote the line and with it the key. The mixed-case spelling checks that the line is
    // recognized as a cipher item regardless of case.
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    try {
        parse(EMode::server, {}, "Cipher_Key " + key + "\n");
        ADD_FAILURE() << "malformed line accepted";
    } catch (const po::error& e) {
        EXPECT_EQ(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
    // Other malformed lines are quoted as the library does it, to help the operator.
    try {
        parse(EMode::server, {}, "prot 1234\n");
        ADD_FAILURE() << "malformed line accepted";
    } catch (const po::error& e) {
        EXPECT_NE(std::string(e.what()).find("prot 1234"), std::string::npos) << e.what();
    }
}

// The help of each program: the groups in their order, the defaults and implicit values as the
// options library shows them, and each program's own wording of "port" (kept as it is, "TCP/UDP"
// included, though QEL uses TCP only).
TEST(Help, GroupsAndOptionsPerProgram)
{
    const struct {
        EMode mode;
        const char* own_group;
        const char* other_group;
        std::vector<const char*> shown;
        std::vector<const char*> absent;
    } programs[] = {
        {EMode::server, "Server options:", "Client options:",
         {"--conf arg (=/etc/qel.conf)", "--log arg (=/var/log/qel_server.log)",
          "--scorecard [=arg(=/var/log/qel_server.stats)]", "--graphviz [=arg(=/var/log/qel.gv)]",
          "--network arg (=192.168.43.0/24)", "--port arg (=43439)", "--sequential", "--upnptimeout arg (=1000)",
          "TCP/UDP listening port to bind"},
         {"--server", "TCP/UDP port of the server"}},
        {EMode::client, "Client options:", "Server options:",
         {"--log arg (=/var/log/qel_client.log)", "--server arg", "TCP/UDP port of the server"},
         {"--graphviz", "--network", "--sequential", "--upnptimeout", "listening port"}},
    };
    for (const auto& p : programs) {
        const std::string help = help_text(p.mode);
        // Attaches the complete help text to a failure below, since a position or a missing string
        // says little without it.
        SCOPED_TRACE(help);
        // find() returns 0 only when the text starts with this title. The following comparisons of
        // positions then check the order of the groups.
        EXPECT_EQ(help.find("QEL options:"), 0u);
        EXPECT_LT(help.find("QEL options:"), help.find("Common options:"));
        EXPECT_LT(help.find("Common options:"), help.find("Logging and statistics:"));
        EXPECT_LT(help.find("Logging and statistics:"), help.find(p.own_group));
        EXPECT_EQ(help.find(p.other_group), std::string::npos);
        for (const char* expected : p.shown)
            EXPECT_NE(help.find(expected), std::string::npos) << expected;
        for (const char* unexpected : p.absent)
            EXPECT_EQ(help.find(unexpected), std::string::npos) << unexpected;
    }
}

TEST(Help, FitsEightyColumnsWithDescriptionsFromColumnForty)
{
    for (EMode mode : {EMode::server, EMode::client}) {
        std::istringstream in(help_text(mode));
        std::string line;
        while (std::getline(in, line)) {
            EXPECT_LE(line.size(), 80u) << line;
            // Long option texts push the description column to its limit: 80 - 40.
            if (line.find("--help") != std::string::npos) {
                // Positions count from 0, so 40 means that forty characters stand before the
                // description, leaving 40 of the 80 columns for its text.
                EXPECT_EQ(line.find("show this help message"), 40u) << line;
            }
        }
    }
}

TEST(Version, TwoLines)
{
    // The first line is cut out with its newline, hence the + 1. The count of two newlines and the
    // one at the end together mean two complete lines. In the client's check, 29 is the length of
    // its first line: 28 characters and the newline.
    const std::string text = version_text(EMode::server);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Linux QEL server v0.0.2-2198\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("Copyright"), std::string::npos);
    EXPECT_EQ(version_text(EMode::client).substr(0, 29), "Linux QEL client v0.0.2-2198\n");
}

// A test hull with its configuration and log files in a private directory and a command
// line of the test's choosing; process-wide option values are reset around it.
class HullOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qel_options_XXXXXX";
        dir = mkdtemp(pattern);
        conf = dir + "/qel.conf";
        log_file = dir + "/qel.log";
        reset();
        // Some tests call the hull's file methods without parse_options(), so --conf would not be
        // applied. Setting the name directly keeps them in the private directory and away from
        // /etc/qel.conf.
        Hull::conf_filename = conf;
    }
    void TearDown() override
    {
        // The hull is destroyed before the directory with its configuration and log is removed,
        // and while the process-wide values are still those it ran with.
        hull.reset();
        reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    static void reset() { reset_option_statics(); }

    test::TestHull& make_hull(EMode mode, std::vector<std::string> args = {})
    {
        // Replaces the hull of an earlier call, so a reference returned before is dangling from
        // here on. A test that needs something from the old hull has to copy it first.
        hull.reset(new test::TestHull(mode));
        args.insert(args.begin(), {"qel_test", "--conf", conf, "--log", log_file});
        // The hull keeps raw pointers to the arguments, so the strings must live in the fixture
        // and not in this function. The pointers are collected after the copy, when arg_store no
        // longer changes.
        arg_store = args;
        argv.clear();
        for (auto& a : arg_store)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        hull->argc = static_cast<int>(arg_store.size());
        hull->argv = argv.data();
        return *hull;
    }

    std::string slurp(const std::string& path) const
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static mode_t mode_of(const std::string& path)
    {
        struct stat st {};
        stat(path.c_str(), &st);
        // Drops the file type and keeps the permission bits together with set-user-id,
        // set-group-id and sticky, so a comparison with 0600 also notices those.
        return st.st_mode & 07777;
    }

    std::string dir, conf, log_file;
    std::unique_ptr<test::TestHull> hull;
    std::vector<std::string> arg_store;
    std::vector<char*> argv;
};

TEST_F(HullOptions, VersionPrintsTwoLinesAndStillOpensTheLog)
{
    auto& h = make_hull(EMode::server, {"--version"});
    testing::internal::CaptureStdout();
    h.parse_options();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(h.done);
    EXPECT_EQ(out, version_text(EMode::server));
    // The log line shows that the log file is opened even though the hull is already done after
    // printing the version.
    EXPECT_NE(slurp(log_file).find("file logging enabled to " + log_file), std::string::npos);
}

TEST_F(HullOptions, HelpPrintsTheDescription)
{
    auto& h = make_hull(EMode::client, {"--help"});
    testing::internal::CaptureStdout();
    h.parse_options();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(h.done);
    std::ostringstream expected;
    // The hull prints one more newline after the description.
    expected << build_options_description(EMode::client) << "\n";
    EXPECT_EQ(out, expected.str());
}

TEST_F(HullOptions, ServerDefaultsWithoutConfigurationFile)
{
    auto& h = make_hull(EMode::server);
    test::LogCapture log;
    h.parse_options();
    EXPECT_FALSE(h.done);
    // A missing configuration file is a warning and not an error: the hull goes on with the
    // defaults. The "/24" of the default network becomes the netmask 255.255.255.0.
    EXPECT_EQ(log.count("warning", "failed to read QEL configuration file " + conf), 1);
    EXPECT_EQ(h.network.to_string(), "192.168.43.0");
    EXPECT_EQ(h.netmask.to_string(), "255.255.255.0");
    EXPECT_EQ(Hull::port, 43439);
    EXPECT_TRUE(Hull::upnp_enabled);
    EXPECT_FALSE(Hull::sequential);
    EXPECT_FALSE(h.stats.scorecard_enabled);
    EXPECT_FALSE(h.stats.logging_enabled);
    for (const char* line : {"graphviz network diagram is disabled (use \"--graphviz\" to enable)",
                             "statistics scorecard is disabled (use \"--scorecard\" to enable)",
                             "statistics logging is disabled (use \"--stats\" to enable)",
                             "UPnP timeout: 1000 milliseconds"})
        EXPECT_EQ(log.count("info", line), 1) << line;
}

TEST_F(HullOptions, ServerValuesFromCommandLineAndFile)
{
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the hull reads it. It sets the port as well, which lets the command line's 1234 prove the
    // precedence in a full start.
    std::ofstream(conf) << "port=43439\nupnptimeout=0\nsequential=\nstats=\nnetwork=10.9.8.0/24\n"
                           "graphviz=/srv/qel/net.gv\nserver_uuid=01234567-89ab-cdef-0123-456789abcdef\n";
    auto& h = make_hull(EMode::server, {"--port", "1234", "--scorecard"});
    test::LogCapture log;
    h.parse_options();
    EXPECT_EQ(log.count("info", "reading QEL configuration file " + conf), 1);
    EXPECT_EQ(Hull::port, 1234);
    EXPECT_EQ(h.network.to_string(), "10.9.8.0");
    EXPECT_TRUE(Hull::sequential);
    EXPECT_EQ(log.count("warning", "client ip addresses will be assigned sequentially"), 1);
    EXPECT_EQ(log.count("info", "graphviz network diagram is enabled: /srv/qel/net.gv"), 1);
    EXPECT_TRUE(h.stats.scorecard_enabled);
    EXPECT_EQ(h.stats.scorecard_filename, "/var/log/qel_server.stats");
    EXPECT_EQ(log.count("info", "statistics scorecard is enabled: /var/log/qel_server.stats"), 1);
    EXPECT_TRUE(h.stats.logging_enabled);
    EXPECT_EQ(log.count("info", "statistics logging is enabled"), 1);
    // The timeout of 0 from the file does more than set a number: it turns UPnP off, where the
    // default of 1000 turns it on.
    EXPECT_FALSE(Hull::upnp_enabled);
    EXPECT_EQ(log.count("info", "UPnP support is disabled"), 1);
}

TEST_F(HullOptions, StartUpErrorsThrow)
{
    const struct {
        EMode mode;
        std::vector<std::string> args;
        const char* message;  // empty: any options-library error
    } cases[] = {
        {EMode::client, {}, "Client requires the \"--server\" option to specify the server's name or ip address."},
        {EMode::server, {"--network", "10.1.0.0/16"}, "netmask must be /24 (other options not yet supported)"},
        {EMode::server, {"--port", "abc"}, ""},
    };
    for (const auto& c : cases) {
        auto& h = make_hull(c.mode, c.args);
        test::LogCapture log;
        try {
            h.parse_options();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // The two handlers keep the sources of error apart. The hull's own checks throw
            // std::invalid_argument and must match the message of the row; an options-library
            // error is accepted only for the row with the empty message.
            ASSERT_NE(*c.message, '\0') << e.what();
            EXPECT_STREQ(e.what(), c.message);
        } catch (const po::error& e) {
            EXPECT_EQ(*c.message, '\0') << e.what();
        }
    }
    auto& h = make_hull(EMode::client);
    test::LogCapture log;
    EXPECT_THROW(h.parse_options(), std::invalid_argument);
    // -1 is not a system error number, so the C library describes it as "Unknown error -1".
    EXPECT_EQ(log.count("error", "Error in void QEL::Hull::parse_options(): errno -1: Unknown error -1"), 1);

    auto& client = make_hull(EMode::client, {"--server", "203.0.113.45,qel-hub.example.net"});
    client.parse_options();
    // parse_options() stores the comma-separated list as it was given, without splitting it or
    // looking the names up.
    EXPECT_EQ(Hull::addr, "203.0.113.45,qel-hub.example.net");
    EXPECT_EQ(log.count("info", "server address is set to 203.0.113.45,qel-hub.example.net"), 1);
}

TEST_F(HullOptions, UnparsableValueEndsTheFirstStage)
{
    auto& h = make_hull(EMode::server, {"--port", "abc"});
    test::LogCapture log;
    // The first stage does not let the exception out: it ends in a fatal log line and an exit
    // status of 1.
    h.run_first_stage();
    EXPECT_EQ(log.count("fatal", "FATAL!  Exiting due to "), 1) << log.text();
    EXPECT_EQ(h.exit_status(), 1);
}

TEST_F(HullOptions, FirstStartWritesTemplateAndUuidOwnerOnly)
{
    // With an empty mask a newly created file keeps whatever permissions its creator asked for.
    // The 0600 below must therefore come from the hull and cannot be owed to the environment of
    // the test run.
    const mode_t old_mask = umask(0);
    auto& h = make_hull(EMode::server);
    test::LogCapture log;
    h.read_configuration_file();
    // The run that writes the template does not import it: the map holds nothing but the file's
    // own name, and the four active settings appear at the next start.
    EXPECT_EQ(h.config, (StrMap{{"conf_filename", conf}}));
    EXPECT_EQ(log.count("warning", "cannot read from configuration file " + conf), 1);
    EXPECT_TRUE(log.contains("warning: \n" + std::string(29, '-') + "\nA new configuration file has been saved as " +
                             conf + ".\nPlease edit this file and restart the QEL server.\n" + std::string(29, '-') +
                             "\n"))
        << log.text();
    EXPECT_EQ(mode_of(conf), 0600u);
    const std::string blank = slurp(conf);
    const std::string first_line = "# QEL configuration file originally created by QEL v0.0.2-2198 on ";
    EXPECT_EQ(blank.rfind(first_line, 0), 0u);
    const size_t end_of_first = blank.find('\n');
    // The creation time changes from run to run, so just the text before it and the " UTC." after
    // it are compared.
    EXPECT_EQ(blank.substr(end_of_first - 5, 5), " UTC.");
    // Two empty lines separate the first line from the template, the same gap that the template
    // uses between its sections.
    EXPECT_EQ(blank.substr(end_of_first), "\n\n\n" + get_qel_conf_template() + "\n");

    h.get_uuid();
    EXPECT_FALSE(h.own_uuid.is_nil());
    const std::string id = uuid_to_string(h.own_uuid);
    EXPECT_EQ(log.count("info", "generated a new server UUID: " + id), 1);
    // Saving the UUID appends to the file and leaves the text before it as it was, so an
    // operator's edits would survive.
    EXPECT_EQ(slurp(conf), blank + "\nserver_uuid=" + id + "\n\n");
    EXPECT_EQ(mode_of(conf), 0600u);
    umask(old_mask);

    // The next start imports it, with the four active settings of the template.
    const UUID saved = h.own_uuid;
    auto& again = make_hull(EMode::server);
    log.clear();
    again.read_configuration_file();
    again.get_uuid();
    EXPECT_EQ(again.own_uuid, saved);
    EXPECT_EQ(log.count("info", "imported previous server UUID: " + id), 1);
    // The six are the four active settings of the template, the saved server_uuid and the
    // conf_filename entry that the map holds from the start.
    EXPECT_EQ(log.count("info", "imported 6 configuration items from " + conf), 1);
    EXPECT_EQ(slurp(conf), blank + "\nserver_uuid=" + id + "\n\n");
}

TEST_F(HullOptions, ExistingFileIsMadeOwnerOnlyWhenTheUuidIsSaved)
{
    std::ofstream(conf) << "client_uuid=00000000000000000000000000000000\n";
    // Sets the permissions explicitly, because those of the new file depend on the mask of the
    // process. The file must start out readable by others for the tightening to be visible.
    chmod(conf.c_str(), 0644);
    auto& h = make_hull(EMode::client);
    test::LogCapture log;
    h.read_configuration_file();
    h.get_uuid();
    // The nil UUID parses, even without hyphens, and is reported as imported, but it counts as no
    // identity, so a new one is generated and saved.
    EXPECT_FALSE(h.own_uuid.is_nil()) << "a nil uuid is replaced";
    EXPECT_EQ(log.count("info", "imported previous client UUID: 00000000-0000-0000-0000-000000000000"), 1);
    EXPECT_EQ(mode_of(conf), 0600u);

    // Two uuid lines now: the newer one wins, with a warning.
    const UUID saved = h.own_uuid;
    auto& again = make_hull(EMode::client);
    log.clear();
    again.read_configuration_file();
    again.get_uuid();
    EXPECT_EQ(again.own_uuid, saved);
    EXPECT_EQ(log.count("warning", "found duplicate configuration entry:"), 1);
}

// The configuration file on a full file system: the generated key cannot be saved, so the
// server must not start with it (the next start would generate another).
TEST_F(HullOptions, ServerWhoseNewKeyCannotBeSavedDoesNotStart)
{
    test::FullFileSystem fs(4, "qel.conf", "server_uuid=6b1f3c1e-0d2a-4c5e-9a0b-111111111111\nupnptimeout=0\n");
    // Where the full file system cannot be set up, the test is skipped with the reason instead of
    // failing.
    if (!fs.failure().empty())
        GTEST_SKIP() << fs.failure();
    // Must happen before make_hull(), which copies `conf` into the --conf argument; the file under
    // test is the one on the full file system.
    conf = fs.path();
    Hull::conf_filename = conf;
    auto& h = make_hull(EMode::server);
    test::LogCapture log;
    h.run_first_stage();
    // The cipher's state is shared by the whole process, so it is cleared here before the checks
    // and does not carry over into later tests.
    Cipher::reset();
    EXPECT_EQ(h.exit_status(), 1);
    EXPECT_EQ(log.count("fatal", "FATAL!  Exiting due to std::runtime_error exception:  Cannot save cipher iv and "
                                 "key to " + conf),
              1)
        << log.text();
    EXPECT_EQ(log.count("info", "rate:"), 0) << "nothing after the cipher's set-up ran";
    // The failed save must leave the operator's file exactly as it was, without a partly written
    // key line.
    EXPECT_EQ(read_file(conf), fs.text());
}

TEST_F(HullOptions, UnusableFilesAndItems)
{
    auto& h = make_hull(EMode::server);
    test::LogCapture log;
    // The parent directory does not exist, so creating the file fails. Writing the template then
    // just logs an error, since the hull can run without it, while save_uuid() below throws.
    Hull::conf_filename = dir + "/missing/qel.conf";
    h.write_blank_configuration_file();
    EXPECT_EQ(log.count("error", "cannot write to configuration file " + Hull::conf_filename), 1);

    try {
        h.save_uuid();
        ADD_FAILURE() << "saved into a missing directory";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot save UUID to " + Hull::conf_filename);
    }
    EXPECT_EQ(log.count("error", "Error in void QEL::Hull::save_uuid(): errno 2: No such file or directory"), 1);

    // Puts the bad value straight into the map, so get_uuid() is tested without reading a file. An
    // unreadable UUID stops the start; unlike a nil one it is not replaced.
    h.config["server_uuid"] = "not-a-uuid";
    try {
        h.get_uuid();
        ADD_FAILURE() << "bad uuid accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid uuid string");
    }
}

TEST_F(HullOptions, UnknownItemsWarnOnceWithFileAndLine)
{
    std::ofstream(conf) << "# settings\nsever=10.0.0.1\nserver=10.0.0.2\ncipher_key=" << std::string(64, 'a')
                        << "\ncipher_kye=" << std::string(64, 'b') << "\n";
    auto& h = make_hull(EMode::client);
    test::LogCapture log;
    h.read_configuration_file();
    EXPECT_EQ(log.count("warning", "unknown configuration item"), 2) << log.text();
    EXPECT_EQ(log.count("warning", conf + " line 2: unknown configuration item \"sever\" is ignored"), 1);
    EXPECT_EQ(log.count("warning", conf + " line 5: unknown configuration item \"cipher_kye\" is ignored"), 1);
    EXPECT_FALSE(log.contains(std::string(64, 'b')));
    EXPECT_EQ(h.config.at("server"), "10.0.0.2");
}

TEST_F(HullOptions, UnreadableFileIsReportedWithTheReason)
{
    auto& h = make_hull(EMode::server);
    test::LogCapture log;
    // Both readers open the file on their own and report the failure in their own words. The order
    // matters: read_configuration_file() writes a blank file when none exists, so parse_options()
    // would find one if it ran second.
    h.parse_options();
    h.read_configuration_file();
    EXPECT_EQ(log.count("warning", "failed to read QEL configuration file " + conf + ": No such file or directory"),
              1);
    EXPECT_EQ(log.count("warning", "cannot read from configuration file " + conf + ": No such file or directory"),
              1);
}

TEST_F(HullOptions, ClientRefusesWrongCipherItems)
{
    // One digit short of the 32 required, while the key has its full 64, so an error is expected
    // for the iv and none for the key.
    const std::string iv(31, 'a');
    const std::string key(64, 'b');
    auto& h = make_hull(EMode::client);
    h.config = {{"conf_filename", conf}, {"cipher_iv", iv}, {"cipher_key", key}};
    test::LogCapture log;
    try {
        h.setup_encryption_and_decryption();
        ADD_FAILURE() << "short iv accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "failed to import required encryption settings from " + conf);
    }
    EXPECT_EQ(log.count("error", "cipher_iv must be 16 bytes in length or 32 hex digits (actual: 31 characters)"), 1);
    EXPECT_EQ(log.count("error", "cipher_key must be"), 0);
    EXPECT_EQ(log.count("error", "Please copy cipher_iv and cipher_key values from the server's qel.conf "
                                 "configuration file to enable encryption/decryption."),
              1);
    EXPECT_EQ(log.count("error", "Error in void QEL::Hull::setup_encryption_and_decryption(): errno -1"), 1);
    // The key was well formed and was rejected just because of the iv; even then its value must
    // stay out of the messages.
    EXPECT_EQ(log.text().find(key), std::string::npos);

    // With both items absent both errors appear, each with a length of 0, so an operator sees
    // everything that is missing at once.
    h.config = {{"conf_filename", conf}};
    log.clear();
    EXPECT_THROW(h.setup_encryption_and_decryption(), std::invalid_argument);
    EXPECT_EQ(log.count("error", "cipher_iv must be 16 bytes in length or 32 hex digits (actual: 0 characters)"), 1);
    EXPECT_EQ(log.count("error", "cipher_key must be 32 bytes in length or 64 hex digits (actual: 0 characters)"), 1);
}

TEST_F(HullOptions, ClientImportsCopiedCipherItemsWithoutLoggingThem)
{
    const std::string iv = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    const std::string key = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    auto& h = make_hull(EMode::client);
    h.config = {{"conf_filename", conf}, {"cipher_iv", iv}, {"cipher_key", key}};
    test::LogCapture log;
    h.setup_encryption_and_decryption();
    // 64 hex digits become 32 bytes, so offset 30 holds the last two, written "e1f0" in the text.
    // A match there shows that the digits were converted to bytes up to the end.
    EXPECT_EQ(0, std::memcmp(Cipher::key + 30, "\xe1\xf0", 2));
    EXPECT_EQ(log.text().find(iv), std::string::npos);
    EXPECT_EQ(log.text().find(key), std::string::npos);
    // Also looks for the first half of the key, so a shortened or wrapped printout would be
    // noticed as well.
    EXPECT_EQ(log.text().find(key.substr(0, 32)), std::string::npos);
}

}  // namespace
}  // namespace QEL
