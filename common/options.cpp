/*
 * Turns the command line and the configuration file into the Hull's settings, and sets up its
 * identity and encryption from the same file. The file is read in two ways: parse_options() takes
 * the declared options through the options library, while read_configuration_file() collects every
 * key and value into config, including the UUID and cipher items the library skips. Values reach
 * the Hull's static members only when notify runs, after a store. get_uuid() and
 * setup_encryption_and_decryption() look things up in config, so it must be filled before them,
 * and link security needs the cipher to be initialized first.
 */
#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/regex.hpp>
#include <boost/uuid/random_generator.hpp>

#include "cipher.hpp"
#include "conf_template.hpp"
#include "files.hpp"
#include "hull.hpp"
#include "link_liveness.hpp"
#include "logging.hpp"
#include "text.hpp"

namespace po = boost::program_options;

namespace QEL {

namespace {

// A number as the operator writes it: plain decimal digits up to `max`. The stock unsigned
// conversions would quietly turn "-1" into their largest value.
unsigned long long plain_number(const std::vector<std::string>& values, unsigned long long max)
{
    const std::string& text = po::validators::get_single_string(values);
    // Capping the number of digits at that of max keeps stoull from overflowing. It also refuses
    // long runs of leading zeros: with a max of 65535, "000080" has six digits and fails.
    if (text.empty() || text.size() > std::to_string(max).size() ||
        text.find_first_not_of("0123456789") != std::string::npos)
        throw po::invalid_option_value(text);
    const unsigned long long n = std::stoull(text);
    // The digit count alone is not enough: "99999" has as many digits as 65535 but is still too
    // large.
    if (n > max)
        throw po::invalid_option_value(text);
    return n;
}

// A type of its own, so that the library picks the validate() overload below instead of its stock
// number conversion. The other small value structs here work the same way.
struct PortValue {
    uint16_t value = 0;
};

// Found by argument-dependent lookup from the options library.
void validate(boost::any& store, const std::vector<std::string>& values, PortValue*, int)
{
    // Throws when the same source gives the option twice.
    po::validators::check_first_occurrence(store);
    // The cast cannot lose anything, since plain_number() has already refused values above 65535.
    store = PortValue{static_cast<uint16_t>(plain_number(values, 65535))};
}

// A byte count for a socket option: up to INT_MAX (what setsockopt takes).
struct ByteCount {
    size_t value = 0;
};

void validate(boost::any& store, const std::vector<std::string>& values, ByteCount*, int)
{
    po::validators::check_first_occurrence(store);
    store = ByteCount{static_cast<size_t>(plain_number(values, INT_MAX))};
}

// Zero is a valid value and turns the timeout off; otherwise the range runs from MIN_LINK_TIMEOUT
// to MAX_LINK_TIMEOUT.
struct LinkTimeout {
    unsigned value = 0;
};

void validate(boost::any& store, const std::vector<std::string>& values, LinkTimeout*, int)
{
    po::validators::check_first_occurrence(store);
    // The upper limit is enforced here and the lower one below, where zero must be let through.
    const unsigned t = static_cast<unsigned>(plain_number(values, MAX_LINK_TIMEOUT));
    // One second leaves no room for the keepalive answer: an idle healthy link would fail.
    if (t > 0 && t < MIN_LINK_TIMEOUT)
        throw po::invalid_option_value(po::validators::get_single_string(values));
    store = LinkTimeout{t};
}

// address_lease_days: up to a century.
struct LeaseDays {
    unsigned value = 0;
};

void validate(boost::any& store, const std::vector<std::string>& values, LeaseDays*, int)
{
    po::validators::check_first_occurrence(store);
    // 36500 is 100 years of 365 days.
    store = LeaseDays{static_cast<unsigned>(plain_number(values, 36500))};
}

// The link_security value; anything but the two known words stops the program with its name.
struct LinkSecurityValue {
    LinkSecurity value = LinkSecurity::none;
};

void validate(boost::any& store, const std::vector<std::string>& values, LinkSecurityValue*, int)
{
    po::validators::check_first_occurrence(store);
    const std::string& text = po::validators::get_single_string(values);
    LinkSecurityValue v;
    if (!parse_link_security(text, v.value))
        throw po::error("the argument ('" + text + "') for option 'link_security' is invalid: use none or tls");
    // Reached only with a recognised word, so a typo stops the program instead of leaving links at
    // the default of none.
    store = v;
}

// Matches the exact key names, and decides which values read_config_items() hides in its duplicate
// warning.
bool is_cipher_key(const std::string& key) { return key == "cipher_key" || key == "cipher_iv"; }

// The reason an open failed, for the operator who runs the program without root.
std::string open_failure_reason(int err) { return err ? std::string(": ") + std::strerror(err) : std::string(); }

}  // namespace

// Splits "key = value # note" into its key and value, dropping the blanks around both and the
// comment. For "port = 5000 # main" it gives "port" and "5000". Blank lines, comment lines and
// "[name]" lines do not match, and on false key and value are left untouched.
bool parse_config_line(const std::string& line, std::string& key, std::string& value)
{
    // Static, so the pattern is compiled once and not for each line. The value part excludes "#",
    // so a value can never contain one.
    static const boost::regex item_re("^\\s*([-_A-Za-z0-9]+)\\s*=\\s*([^#]+?)\\s*(#.*)?$");
    boost::smatch m;
    if (!boost::regex_match(line, m, item_re))
        return false;
    // The lazy value can still swallow a lone blank ("key= " or "key = # note"); that is no value.
    std::string v = trim(m[2].str());
    if (v.empty())
        return false;
    key = m[1].str();
    value = v;
    return true;
}

// Adds to whatever config already holds. Lines that do not parse are skipped silently;
// unknown_config_items() is what reports misspelt keys.
void read_config_items(std::istream& in, StrMap& config)
{
    std::string line;
    while (std::getline(in, line)) {
        std::string key, value;
        if (!parse_config_line(line, key, value))
            continue;
        auto found = config.find(key);
        if (found != config.end()) {
            // The cipher items are the overlay's shared secret: they never reach a log.
            const bool secret = is_cipher_key(key);
            QLOG(warning) << "found duplicate configuration entry:\n\t" << key << "="
                          << (secret ? "<hidden>" : printable(found->second)) << "\nor:\t" << key << "="
                          << (secret ? "<hidden>" : printable(value));
        }
        // The last entry wins, after the warning above has shown both.
        config[key] = value;
    }
}

// Returns the unknown keys in file order with their line numbers, and lists a key again each time
// it recurs.
std::vector<UnknownConfigItem> unknown_config_items(std::istream& in)
{
    // One file serves both programs (the server's template carries its own lines into every
    // client's copy), so an option of either program is known to both.
    std::set<std::string> known = {"server_uuid", "client_uuid", "cipher_iv", "cipher_key"};
    for (EMode mode : {EMode::server, EMode::client}) {
        // Kept in a named variable because options() returns a reference into it; looping directly
        // over a temporary would leave that reference dangling. Building a description has no
        // effect on the Hull's settings, since nothing is notified here.
        const po::options_description desc = build_options_description(mode);
        for (const auto& option : desc.options())
            known.insert(option->long_name());
    }

    // Keys are found as the options library finds them: a comment runs from the first "#",
    // and a "[name]" line puts "name." in front of the keys that follow it.
    std::vector<UnknownConfigItem> unknown;
    std::string line, prefix;
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    for (unsigned number = 1; std::getline(in, line); ++number) {
        // With no "#" in the line, find() returns npos and substr() keeps the whole line.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            // After "[a]", the line "b=1" is looked up as "a.b". The prefix holds until the next
            // bracketed line.
            prefix = trim(line.substr(1, line.size() - 2)) + ".";
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = prefix + trim(line.substr(0, eq));
        if (!known.count(key))
            unknown.push_back({key, number});
    }
    return unknown;
}

// Declares the options one program accepts. Each entry names the Hull member its value goes to,
// but the write happens at notify, not here. A server option given to the client on the command
// line is therefore an error, while in the configuration file it is skipped.
po::options_description build_options_description(EMode mode)
{
    const std::string mode_name = mode_to_string(mode);
    const unsigned line_length = 80;
    const unsigned min_description = 40;

    po::options_description common("Common options", line_length, min_description);
    common.add_options()
        ("conf", po::value<std::string>(&Hull::conf_filename)->default_value("/etc/qel.conf"),
         "filename from which additional QEL configuration will be read")
        ("help", "show this help message")
        ("version", "show version information")
        ("status", ("print the running " + mode_name + "'s live status (root only) and exit").c_str())
        ("json", "with --status: print the status as JSON")
        ("socket_buffer",
         po::value<ByteCount>()->default_value(ByteCount{0}, "0")->notifier([](const ByteCount& b) {
             Hull::socket_buffer = b.value;
         }),
         "socket send and receive buffer size in bytes for every link (0 lets the kernel size them)")
        ("link_timeout",
         po::value<LinkTimeout>()->default_value(LinkTimeout{30}, "30")->notifier([](const LinkTimeout& t) {
             Hull::link_timeout = t.value;
         }),
         "seconds (at least 2) after which a link whose path went silent fails (0 keeps the system's TCP timing)")
        ("link_security",
         po::value<LinkSecurityValue>()->default_value(LinkSecurityValue{}, "none")->notifier([](const LinkSecurityValue& v) {
             Hull::link_security = v.value;
         }),
         "none, or tls: TLS 1.3 keyed by the cipher values on every link (same on every host)");

    // An option with a default, such as log, is always present after parsing. The scorecard has
    // only an implicit value: it counts as given only when named, and the path shown here applies
    // when it is named without one.
    po::options_description logging("Logging and statistics", line_length, min_description);
    logging.add_options()
        ("log", po::value<std::string>(&Hull::log_filename)->default_value("/var/log/qel_" + mode_name + ".log"),
         "file to which logging messages will be written (file is auto-rotated)")
        ("stats", "log statistics every 60 seconds")
        ("scorecard", po::value<std::string>(&Hull::scorecard)->implicit_value("/var/log/qel_" + mode_name + ".stats"),
         "file where statistics scorecard is written every 60 seconds")
        ("metrics_file", po::value<std::string>(&Hull::metrics_file),
         "file where metrics in the Prometheus text format are written every 60 seconds");

    // Both programs have a port but describe it differently, so each call makes a fresh value
    // object for its option to own. The default is also given as text because PortValue has no
    // stream operator with which the library could print it in the help.
    auto port_value = [] {
        return po::value<PortValue>()
            ->default_value(PortValue{43439}, "43439")
            ->notifier([](const PortValue& p) { Hull::port = p.value; });
    };

    po::options_description all("QEL options", line_length, min_description);
    // add() copies the group as it stands, so a group must be complete before it is added; options
    // declared in it later would be missing from the result.
    all.add(common).add(logging);
    if (mode == EMode::server) {
        po::options_description server("Server options", line_length, min_description);
        server.add_options()
            ("graphviz", po::value<std::string>(&Hull::gv_filename)->implicit_value("/var/log/qel.gv"),
             "file to which a Graphviz-format network diagram is written every 5 minutes")
            ("network", po::value<std::string>(&Hull::network_str)->default_value("192.168.43.0/24"),
             "network (with mask) to create")
            ("port", port_value(), "TCP/UDP listening port to bind")
            ("sequential", "new clients will be assign IP addresses sequentially (.1, .2, .3, etc) instead of "
                           "from within the pool")
            ("upnptimeout", po::value<int>(&Hull::upnp_timeout)->default_value(1000),
             "UPnP timeout in milliseconds (set to zero to disable UPnP support)")
            ("address_lease_days",
             po::value<LeaseDays>()->default_value(LeaseDays{30}, "30")->notifier([](const LeaseDays& d) {
                 Hull::address_lease_days = d.value;
             }),
             "days after which an absent client's address may go to a new client when no other is free "
             "(0 keeps it for good)");
        all.add(server);
    } else {
        po::options_description client("Client options", line_length, min_description);
        client.add_options()
            ("port", port_value(), "TCP/UDP port of the server")
            ("server", po::value<std::string>(&Hull::addr), "IP address (or hostname) of the server");
        all.add(client);
    }
    return all;
}

// Must run before the configuration file is opened: the notify here is what puts the --conf value,
// or its default, into Hull::conf_filename.
void store_command_line(const po::options_description& desc, int argc, char** argv, po::variables_map& vm)
{
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
}

// Merges the file into what the command line has already stored. The library keeps the first
// explicit value, so "--port 5000" beats "port=6000" in the file, while a mere default gives way
// to the file.
void store_config_file(const po::options_description& desc, std::istream& in, po::variables_map& vm)
{
    try {
        // The last argument allows unregistered keys. The file also carries UUID and cipher items
        // and the other program's options, which would otherwise stop the start.
        po::store(po::parse_config_file(in, desc, true), vm);
    } catch (const po::invalid_config_file_syntax& e) {
        // The library quotes the offending line, which may carry the cipher key or IV.
        std::string line = e.tokens();
        // Lowercased so that "Cipher_Key" is caught as well. The unsigned char parameter keeps
        // tolower() defined for bytes above 127.
        std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
        if (line.find("cipher") != std::string::npos)
            throw po::invalid_config_file_syntax("<cipher line hidden>", e.kind());
        // Rethrows the original exception, so a harmless line is still quoted to the operator.
        throw;
    }
    // Notifies again, so that values from the file replace the defaults written after the command
    // line was stored.
    po::notify(vm);
}

std::string version_text(EMode mode)
{
    return "Linux QEL " + mode_to_string(mode) + " v" + QEL_VERSION + "\n" +
           "Copyright (C) the QEL developers. All rights reserved.\n";
}

// Works in a fixed order: command line, configuration file, log file, then the checks that depend
// on the mode. A missing configuration file is only a warning, and the command line and defaults
// then stand alone.
void Hull::parse_options()
{
    const po::options_description desc = build_options_description(mode);
    po::variables_map vm;
    store_command_line(desc, argc, argv, vm);

    // Clears any older error, so that open_failure_reason() adds nothing when the open fails
    // without setting errno.
    errno = 0;
    std::ifstream conf(conf_filename);
    if (!conf) {
        QLOG(warning) << "failed to read QEL configuration file " << conf_filename << open_failure_reason(errno);
    } else {
        QLOG(info) << "reading QEL configuration file " << conf_filename;
        store_config_file(desc, conf, vm);
    }

    // Opened only now because the configuration file may name the log as well.
    log_filename = vm["log"].as<std::string>();
    initialize_file_logging(log_filename);

    // Version and help are answered before the client's check for a server address, so both work
    // without one. Setting done tells the Hull there is nothing to run.
    if (vm.count("version")) {
        done = true;
        std::cout << version_text(mode) << std::flush;
        return;
    }
    if (vm.count("help")) {
        done = true;
        std::cout << desc << "\n" << std::flush;
        return;
    }

    if (mode == EMode::client) {
        // The address may come from either source, since both were merged into vm.
        if (!vm.count("server"))
            throw_invalid_argument(__PRETTY_FUNCTION__, -1,
                                   "Client requires the \"--server\" option to specify the server's name or ip "
                                   "address.");
        QLOG(info) << "server address is set to " << addr;
    } else {
        parse_network_and_mask(network_str, network, netmask);
        sequential = vm.count("sequential") > 0;
        if (sequential)
            QLOG(warning) << "client ip addresses will be assigned sequentially";
        if (vm.count("graphviz")) {
            QLOG(info) << "graphviz network diagram is enabled: " << gv_filename;
        } else {
            // Cleared so that no file name is left behind when the option is absent.
            gv_filename.clear();
            QLOG(info) << "graphviz network diagram is disabled (use \"--graphviz\" to enable)";
        }
    }

    if (!vm.count("scorecard")) {
        stats.scorecard_enabled = false;
        // The name and the flag are switched off together, just as they are both set in the other
        // branch.
        scorecard.clear();
        QLOG(info) << "statistics scorecard is disabled (use \"--scorecard\" to enable)";
    } else {
        stats.scorecard_enabled = true;
        stats.scorecard_filename = scorecard;
        QLOG(info) << "statistics scorecard is enabled: " << stats.scorecard_filename;
    }

    if (!vm.count("stats")) {
        stats.logging_enabled = false;
        QLOG(info) << "statistics logging is disabled (use \"--stats\" to enable)";
    } else {
        stats.logging_enabled = true;
        QLOG(info) << "statistics logging is enabled";
    }

    // An empty name means no metrics: write_metrics_file() returns at once on it.
    if (!metrics_file.empty())
        QLOG(info) << "metrics file is enabled: " << metrics_file;

    // Only the server declares this option, so on a client the block is skipped and upnp_enabled
    // keeps its value.
    if (vm.count("upnptimeout")) {
        upnp_timeout = vm["upnptimeout"].as<int>();
        // Zero and negative numbers both disable UPnP; the option is a plain int and so accepts a
        // minus sign.
        upnp_enabled = upnp_timeout >= 1;
        if (!upnp_enabled)
            QLOG(info) << "UPnP support is disabled";
        else
            QLOG(info) << "UPnP timeout: " << upnp_timeout << " milliseconds";
    }
}

// Rebuilds config from the file that parse_options() settled on. Unlike the options library, it
// keeps every key, which is how the UUID and cipher items get through.
void Hull::read_configuration_file()
{
    config.clear();
    config["conf_filename"] = conf_filename;
    errno = 0;
    std::ifstream in(conf_filename);
    if (!in) {
        QLOG(warning) << "cannot read from configuration file " << conf_filename << open_failure_reason(errno);
        write_blank_configuration_file();
        // With no file to read, config holds just conf_filename, and the new template is not read
        // back in this call.
        return;
    }
    // Read once into memory because two scans follow, and each runs its own stream to the end.
    // Both then see the same content.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::istringstream items(text);
    read_config_items(items, config);
    QLOG(info) << "imported " << config.size() << " configuration items from " << conf_filename;
    // The options library skips unknown keys without a word, so a typo would go unnoticed.
    std::istringstream lines(text);
    for (const UnknownConfigItem& item : unknown_config_items(lines))
        QLOG(warning) << conf_filename << " line " << item.line << ": unknown configuration item \""
                      << printable(item.key) << "\" is ignored";
}

void Hull::write_blank_configuration_file()
{
    const std::string text = "# QEL configuration file originally created by QEL v" + std::string(QEL_VERSION) +
                             " on " + get_utc_timestamp(0) + ".\n\n\n" + get_qel_conf_template() + "\n";
    // Owner-only from its creation on: uuid and cipher items are appended to this file later.
    if (!replace_file(conf_filename, text, 0600).ok()) {
        QLOG(error) << "cannot write to configuration file " << conf_filename;
        // A failed write is logged but does not throw, and returning here skips the message that a
        // new file was saved.
        return;
    }
    QLOG(warning) << "\n"
                  << std::string(29, '-') << "\nA new configuration file has been saved as " << conf_filename
                  << ".\nPlease edit this file and restart the QEL " << mode_name << ".\n"
                  << std::string(29, '-');
}

// Needs config to be filled first. The key depends on the program, server_uuid or client_uuid, so
// one file can hold both identities without a clash.
void Hull::get_uuid()
{
    const std::string key = mode_name + "_uuid";
    auto found = config.find(key);
    if (found != config.end()) {
        own_uuid = parse_uuid(found->second);
        QLOG(info) << "imported previous " << mode_name << " UUID: " << uuid_to_string(own_uuid);
    }
    // A nil UUID counts as having none, even when it was read from the file, and is replaced by a
    // new one.
    if (own_uuid.is_nil()) {
        // Draws from the operating system's random source.
        boost::uuids::random_generator generate;
        own_uuid = generate();
        QLOG(info) << "generated a new " << mode_name << " UUID: " << uuid_to_string(own_uuid);
        // Saved at once, so the next start finds the same identity.
        save_uuid();
    }
}

void Hull::save_uuid()
{
    // The leading newline keeps the entry on a line of its own even when the file does not end
    // with one.
    const std::string text = "\n" + mode_name + "_uuid=" + uuid_to_string(own_uuid) + "\n\n";
    const FileWrite w = append_file(conf_filename, text, 0600);
    // Fatal, because a UUID that was not saved would be replaced by another at the next start.
    if (!w.ok())
        throw_runtime_error(__PRETTY_FUNCTION__, w.error, "Cannot save UUID to " + conf_filename);
}

// The server hands its config straight to the cipher. A client must already have the server's
// values, so it checks their lengths first and throws when either is wrong. In both cases the link
// security step comes after Cipher::initialize(), whose key and IV it uses.
void Hull::setup_encryption_and_decryption()
{
    if (mode == EMode::server) {
        Cipher::initialize(config, conf_filename);
        setup_link_security();
        return;
    }
    // operator[] adds an empty entry for a missing key, so an absent item shows up below as a
    // length of 0.
    const size_t iv_length = config["cipher_iv"].size();
    const size_t key_length = config["cipher_key"].size();
    // Two hex digits make one byte, so 16 bytes take 32 characters and the 32-byte key takes 64.
    // Both lengths are tested before anything is thrown, so the operator learns of both mistakes
    // in one run.
    if (iv_length != 32)
        QLOG(error) << "cipher_iv must be " << 16 << " bytes in length or " << 32
                    << " hex digits (actual: " << iv_length << " characters)";
    if (key_length != 64)
        QLOG(error) << "cipher_key must be " << 32 << " bytes in length or " << 64
                    << " hex digits (actual: " << key_length << " characters)";
    if (iv_length == 32 && key_length == 64) {
        Cipher::initialize(config, conf_filename);
        setup_link_security();
        return;
    }
    QLOG(error) << "Please copy cipher_iv and cipher_key values from the server's qel.conf configuration file to "
                   "enable encryption/decryption.";
    throw_invalid_argument(__PRETTY_FUNCTION__, -1, "failed to import required encryption settings from " +
                                                        conf_filename);
}

void Hull::setup_link_security()
{
    // Dropped first, so that with link security set to none no context is left from an earlier
    // call.
    tls_context.reset();
    if (link_security != LinkSecurity::tls)
        return;
    // Built from the cipher's key and IV, so hosts must share these values for their links to
    // work.
    tls_context.reset(new TlsContext(Cipher::key, Cipher::iv));
    QLOG(info) << "link security: tls (TLS 1.3 on every link, keyed by the cipher values)";
}

}  // namespace QEL
