#pragma once
// The text of a blank configuration file, written when none exists.

#include <cstddef>

namespace QEL {

extern const char* const qel_conf_template;
extern const size_t qel_conf_template_len;

}  // namespace QEL
