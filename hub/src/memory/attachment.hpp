#pragma once
// How a memory note attached to a user message reaches a model or an outside agent: the note's
// JSON pretty-printed, without the titles of the owner's chats.

#include <string>

#include "util/json_fwd.hpp"

namespace vindo {

// Removes every member named "chatTitle" from every object inside the value, at any depth.
void strip_chat_titles(json& value);

// The text of a user row body as a model is to see it: the body's "text" (empty when absent or
// not a string); with "knowledgeAttachment" true and a rest after the first line feed that parses
// as JSON, the header line, a line feed and that JSON (titles removed) indented by two spaces.
std::string attachment_text_for_agent(const json& body);

} // namespace vindo
