/*
 * Connects skill discovery to chats and messages. list_chat_skills finds the skills for a chat's
 * project, resolve_skill_selection checks a user's choices against such a list and turns them into
 * self-contained selections, and skill_selection_text renders those in front of the message text.
 * The selections are plain JSON holding the skill body itself, so rendering needs neither the disk
 * nor the skill list.
 */
#include "skills/skills.hpp"

#include <algorithm>
#include <set>

#include "process/child_env.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"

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
std::string quoted_member(const json& obj, const char* key)
{
    return dump_json(json(member_text(obj, key)));
}

constexpr std::size_t kMaxChosenSkills = 8;

} // namespace

// Leaves out the body and the base folder, which travel in the selections built by
// resolve_skill_selection.
json skills_json(const Skill& skill)
{
    return { { "id", skill.id }, { "name", skill.name }, { "description", skill.description }, { "path", skill.path },
        { "scope", skill.scope }, { "policy", skill.policy }, { "reasons", skill.reasons },
        { "contentHash", skill.content_hash } };
}

Result<std::vector<Skill>> list_chat_skills(Hub& hub, const std::string& chat_id)
{
    TRY_ASSIGN(Chat chat, get_chat(hub, chat_id));
    // A chat without a project has an empty list, which is not an error; a project id that cannot
    // be looked up is one.
    if (!chat.project_id)
        return std::vector<Skill> {};
    auto project = get_project(hub, *chat.project_id);
    if (!project)
        return fail("not_found", "That project no longer exists");
    return discover_skills(env_value(hub.child_env, "HOME"), project->path, hub.sandbox.protected_paths);
}

Result<json> resolve_skill_selection(const std::vector<Skill>& skills, const json& choices)
{
    // Anything but an array counts as nothing chosen and is accepted.
    if (!choices.is_array())
        return json::array();
    // Counted before duplicates are dropped, so nine choices of the same skill are refused too.
    if (choices.size() > kMaxChosenSkills)
        return fail("invalid", "Choose at most " + std::to_string(kMaxChosenSkills) + " skills for one message");
    json out = json::array();
    std::set<std::string> taken;
    for (const auto& choice : choices) {
        const json* id = find_field(choice, "id");
        if (!id || !id->is_string())
            return fail("invalid", "A skill needs its id");
        // A repeated id keeps the place of its first occurrence, and the later one is not checked
        // further.
        if (!taken.insert(id->get<std::string>()).second)
            continue;
        auto skill = std::find_if(skills.begin(), skills.end(), [&](const Skill& s) { return s.id == *id; });
        if (skill == skills.end())
            return fail("skill_unavailable", "A chosen skill is no longer available. Choose it again.");
        // Only "needsAttention" is refused; "explicitOnly" passes because this is the explicit
        // choice it asks for.
        if (skill->policy == "needsAttention") {
            std::string reasons;
            for (const auto& r : skill->reasons)
                reasons += (reasons.empty() ? "" : " ") + r;
            return fail("skill_unavailable",
                "\u201C" + skill->name + "\u201D needs attention before it can be used: " + reasons);
        }
        // The hash ties the choice to the text that was on disk when it was made. A missing hash
        // is refused just like a different one.
        const json* hash = find_field(choice, "contentHash");
        if (!hash || !hash->is_string() || *hash != skill->content_hash)
            return fail("skill_changed",
                "\u201C" + skill->name
                    + "\u201D changed after it was chosen. Choose it again to use the current version.");
        // Copies the body into the selection, so later edits to the file do not change what this
        // message carries. The key names must match those skill_selection_text reads.
        out.push_back({ { "id", skill->id }, { "name", skill->name }, { "path", skill->path },
            { "baseDir", skill->base_dir }, { "contentHash", skill->content_hash }, { "scope", skill->scope },
            { "policy", skill->policy }, { "body", skill->body }, { "arguments", "" } });
    }
    return out;
}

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
        // A selection without a string id still gets its block above but adds nothing to the ID
        // list.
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
