/*
 * Prepares a user row's text for a model by parsing the JSON below its header line, removing chat
 * titles in place and printing it again; whenever a step does not apply, the text is returned as
 * stored.
 */
#include "memory/attachment.hpp"
#include "util/json.hpp"

namespace vindo {

void strip_chat_titles(json& value)
{
    if (value.is_object()) {
        value.erase("chatTitle");
        for (auto& [key, member] : value.items())
            strip_chat_titles(member);
    } else if (value.is_array()) {
        for (auto& element : value)
            strip_chat_titles(element);
    }
}

std::string attachment_text_for_agent(const json& body)
{
    std::string text = string_field(body, "text");
    if (!body.is_object())
        return text;
    auto flag = body.find("knowledgeAttachment");
    if (flag == body.end() || !flag->is_boolean() || !flag->get<bool>())
        return text;
    auto newline = text.find('\n');
    if (newline == std::string::npos)
        return text;
    auto note = parse_json(std::string_view(text).substr(newline + 1));
    if (!note)
        return text;
    strip_chat_titles(*note);
    // Invalid UTF-8 is replaced while printing; the default handler would throw.
    return text.substr(0, newline + 1) + note->dump(2, ' ', false, json::error_handler_t::replace);
}

} // namespace vindo
