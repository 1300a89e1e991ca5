#pragma once
// Diagnostics: one line per event on standard error, prefixed by the subsystem. Never pass a
// secret, token or prompt.

#include <string_view>

namespace vindo {

void log_line(std::string_view subsystem, std::string_view message);

} // namespace vindo
