#pragma once
// The text of a blank configuration file, written when none exists.

#include <cstddef>
#include <string>

namespace QEL {

extern const char* const qel_conf_template;
extern const size_t qel_conf_template_len;
// The template as one text.
std::string get_qel_conf_template();

}  // namespace QEL
