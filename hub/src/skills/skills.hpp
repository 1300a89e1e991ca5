#pragma once
// Skills: folders (or single Markdown files) of instructions that the user keeps on disk for
// agents. Found afresh on every call under the home folder's ".codex/skills" and ".agents/skills"
// and the project's ".agents/skills"; each is judged usable implicitly, only when the user
// chooses it for a message, or not until it is repaired. Chosen skills travel in the message's
// user row and are rendered in front of its text for every later model request.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/file_keys.hpp"
#include "util/json.hpp"

namespace vindo {

struct Hub;

struct Skill {
    std::string id; // hex SHA-256 of the resolved path of the skill file
    std::string name;
    std::string description;
    std::string path; // resolved path of the skill file
    std::string base_dir; // the folder holding it
    std::vector<std::string> reasons; // why it needs attention; empty when usable
    std::string content_hash; // hex SHA-256 of the file's text as read
    std::string body; // the instructions after the front matter
    std::string scope; // "user" or "project"
    std::string policy; // "implicitAllowed", "explicitOnly" or "needsAttention"
};

inline constexpr std::string_view kSkillMalformed
    = "Malformed or unsupported skill metadata. Fix the source before invocation.";
inline constexpr std::string_view kSkillNeedsNameAndDescription
    = "Valid skill name and description (up to 1024 characters) required.";

// Never fails: what cannot be read is passed over. Sorted by name, then path. A link is followed
// only while it stays inside the skill folders; nothing in or below `protected_paths` is read,
// however it is reached (agents can write the skill folders and plant links there). With `seen`,
// every path the result rests on is keyed there before it is read.
std::vector<Skill> discover_skills(const std::optional<std::string>& home, const std::optional<std::string>& project,
    const std::vector<std::string>& protected_paths, std::vector<FileKey>* seen = nullptr);

// The small YAML subset of front matter and policy files, flattened ("policy.allow_implicit_invocation");
// nothing when the text is malformed.
std::optional<std::map<std::string, std::string>> parse_front_matter(std::string_view text);

// {"contentHash", "description", "id", "name", "path", "policy", "reasons", "scope"}
json skills_json(const Skill& skill);

// The skills of a chat's project (none for a chat without one), with HOME of the child
// environment as the home folder.
Result<std::vector<Skill>> list_chat_skills(Hub& hub, const std::string& chat_id);

// Checks the skills chosen for one message against the current ones; the array of accepted
// selections in the order chosen, or why the message is refused.
Result<json> resolve_skill_selection(const std::vector<Skill>& skills, const json& choices);

// One line per skill whose policy is "implicitAllowed", in order, joined by line feeds.
std::string implicit_skills_list(const std::vector<Skill>& skills);
std::string implicit_skill_line(const Skill& skill);

// The message text under which a user message is sent: one block per selected skill, then the
// "Current explicit selection IDs: …" line, then the text, joined by blank lines. `selections`
// is the row body's "skills" value (null when absent); anything but a non-empty array leaves the
// text unchanged. `turn` is passed through as given.
std::string skill_selection_text(std::string_view text, const json& selections, std::string_view turn);

} // namespace vindo
