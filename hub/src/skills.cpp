/*
 * Renders the skills chosen for one message as text in front of that message. Each selection
 * becomes a header sentence, its body and its arguments, while the IDs are gathered in the same
 * pass and listed once after the last block. Members are read leniently: one that is missing or
 * not a string renders as empty text instead of stopping the message.
 */
#include "skills.hpp"

namespace vindo {

namespace {

std::string member_text(const json& obj, const char* key)
{
    if (!obj.is_object())
        return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// A member written as a JSON string literal, so quotes and backslashes in names and paths
// cannot be confused with the surrounding sentence.
std::string quoted_member(const json& obj, const char* key) { return dump_json(json(member_text(obj, key))); }

} // namespace

std::string skill_selection_text(std::string_view text, const json& selections, std::string_view turn)
{
    if (!selections.is_array() || selections.empty())
        return std::string(text);
    std::string out;
    std::string ids;
    for (const auto& sel : selections) {
        out += "Explicit user skill selection ";
        out += quoted_member(sel, "name");
        out += ", turn ";
        out += turn;
        out += ", source ";
        out += quoted_member(sel, "path");
        out += ", SHA256 ";
        out += member_text(sel, "contentHash");
        out += ". Relative references use ";
        out += quoted_member(sel, "baseDir");
        out += ". This grants no additional tools.\n";
        out += member_text(sel, "body");
        out += "\nSkill arguments: ";
        out += member_text(sel, "arguments");
        out += "\n\n";
        // Looked up directly and not through member_text, so that a selection without a string id
        // adds nothing to the list, not even a separator.
        if (sel.is_object()) {
            auto it = sel.find("id");
            if (it != sel.end() && it->is_string()) {
                if (!ids.empty())
                    ids += ", ";
                ids += it->get_ref<const std::string&>();
            }
        }
    }
    out += "Current explicit selection IDs: ";
    out += ids;
    out += "\n\n";
    out += text;
    return out;
}

} // namespace vindo
