#pragma once
// Skills chosen by the user for one message: the text a model (or an outside agent) reads in
// front of that message.

#include <string>
#include <string_view>

#include "json.hpp"

namespace vindo {

// The message text under which a user message is sent: one block per selected skill, then the
// "Current explicit selection IDs: …" line, then the text, joined by blank lines. `selections`
// is the row body's "skills" value (null when absent); anything but a non-empty array leaves the
// text unchanged. `turn` is passed through as given.
std::string skill_selection_text(std::string_view text, const json& selections, std::string_view turn);

} // namespace vindo
