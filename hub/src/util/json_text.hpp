#pragma once

#include <string_view>

namespace vindo {

// Whether parse_json would read the text, told without building a value: one pass over it, fast
// enough for a stored document of many megabytes that is then sent on as it is.
bool json_text_valid(std::string_view text);

} // namespace vindo
