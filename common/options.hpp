#pragma once
// The pure parts of option and configuration handling, usable without a hull.

#include <istream>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "types.hpp"

namespace QEL {

// Splits one configuration line into key and value (value without blanks or a trailing
// "#" comment); false for comments, blank lines, "key=" without a value and other non-items.
bool parse_config_line(const std::string& line, std::string& key, std::string& value);
// Adds every item of `in` to `config`; a repeated key warns (cipher values masked) and the last one wins.
void read_config_items(std::istream& in, StrMap& config);

struct UnknownConfigItem {
    std::string key;
    unsigned line;  // counted from 1
};
// Every key of a configuration file that is neither an option of either program nor one of the
// file's own items (uuids, cipher values), in file order.
std::vector<UnknownConfigItem> unknown_config_items(std::istream& in);

// The whole "QEL options" description of one program. Notifying a map parsed against it
// stores the values into the Hull statics.
boost::program_options::options_description build_options_description(EMode mode);
// Stores and notifies the command line; throws boost::program_options::error on bad input.
void store_command_line(const boost::program_options::options_description& desc, int argc, char** argv,
                        boost::program_options::variables_map& vm);
// Stores and notifies the options of a configuration file, skipping keys the description does
// not know. Values already in `vm` (from the command line) stay. Throws on bad input.
void store_config_file(const boost::program_options::options_description& desc, std::istream& in,
                       boost::program_options::variables_map& vm);
// The two lines printed by "--version".
std::string version_text(EMode mode);

}  // namespace QEL
