#include "engine/instructions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/tools/tools.hpp"
#include "sandbox/policy.hpp"
#include "util/paths.hpp"
#include "util/util.hpp"

namespace vindo::engine {

bool instructions_need_helper(const std::optional<std::string>& project, const std::optional<std::string>& home)
{
    // A place inside a folder that is not there cannot be there either: the folder is looked at
    // once instead of each place in it, since every look is a system call on the turn's path. A
    // dangling link counts: it is the helper, under the sandbox, that finds it unreadable.
    const auto present = [](const std::string& place) {
        struct stat st { };
        return ::lstat(place.c_str(), &st) == 0;
    };
    const auto any_in = [&](const std::string& folder, std::initializer_list<const char*> names) {
        if (!present(folder))
            return false;
        for (const char* name : names)
            if (present(path_in(folder, name)))
                return true;
        return false;
    };
    bool found = false;
    if (home)
        found = any_in(path_in(*home, ".codex"), { "AGENTS.md", "AGENTS.override.md", "skills" })
            || any_in(path_in(*home, ".agents"), { "skills" });
    if (!found && project)
        found = present(path_in(*project, "AGENTS.md")) || present(path_in(*project, "AGENTS.override.md"))
            || any_in(path_in(*project, ".agents"), { "skills" });
    return found;
}

namespace {

// What the helper composed for one project, home and sandbox, without the caller's extra text,
// and the keys of every path it read.
struct KeptInstructions {
    std::optional<std::string> project;
    std::optional<std::string> home;
    std::string profile;
    std::string text;
    std::vector<FileKey> keys;
};

// One for each project with chats running at once, kept by last use: a hub whose clients work in
// more projects than it keeps would start a helper for each step of every turn. The texts are
// mostly small; the bytes bound what a few very long ones can hold.
constexpr std::size_t kKeptInstructions = 1024;
constexpr std::size_t kKeptInstructionBytes = 32u << 20;

std::size_t bytes_of(const KeptInstructions& k)
{
    std::size_t n
        = sizeof k + k.text.size() + k.profile.size() + k.project.value_or("").size() + k.home.value_or("").size();
    for (const auto& key : k.keys)
        n += sizeof key + key.path.size() + key.resolved.value_or("").size();
    return n;
}

struct InstructionsKept {
    std::mutex mutex; // held only to look up, copy or replace entries
    std::list<KeptInstructions> entries;
    std::size_t bytes = 0;
};

InstructionsKept& kept_instructions()
{
    static InstructionsKept kept;
    return kept;
}

bool same_place(const KeptInstructions& k, const std::optional<std::string>& project,
    const std::optional<std::string>& home, const Sandbox& sandbox)
{
    return k.project == project && k.home == home && k.profile == sandbox.profile;
}

// The kept text and its keys.
std::optional<std::pair<std::string, std::vector<FileKey>>> find_kept(
    const std::optional<std::string>& project, const std::optional<std::string>& home, const Sandbox& sandbox)
{
    auto& kept = kept_instructions();
    std::lock_guard lock(kept.mutex);
    for (auto it = kept.entries.begin(); it != kept.entries.end(); ++it)
        if (same_place(*it, project, home, sandbox)) {
            kept.entries.splice(kept.entries.begin(), kept.entries, it);
            return std::pair { it->text, it->keys };
        }
    return std::nullopt;
}

void keep(KeptInstructions entry)
{
    auto& kept = kept_instructions();
    std::lock_guard lock(kept.mutex);
    kept.entries.remove_if([&](const KeptInstructions& k) {
        const bool same = k.project == entry.project && k.home == entry.home && k.profile == entry.profile;
        if (same)
            kept.bytes -= bytes_of(k);
        return same;
    });
    kept.bytes += bytes_of(entry);
    kept.entries.push_front(std::move(entry));
    while (kept.entries.size() > 1 && (kept.entries.size() > kKeptInstructions || kept.bytes > kKeptInstructionBytes)) {
        kept.bytes -= bytes_of(kept.entries.back());
        kept.entries.pop_back();
    }
}

void forget(const std::optional<std::string>& project, const std::optional<std::string>& home, const Sandbox& sandbox)
{
    auto& kept = kept_instructions();
    std::lock_guard lock(kept.mutex);
    kept.entries.remove_if([&](const KeptInstructions& k) {
        const bool same = same_place(k, project, home, sandbox);
        if (same)
            kept.bytes -= bytes_of(k);
        return same;
    });
}

std::string with_extra(std::string text, const std::string& extra)
{
    // The caller's text always comes last, so one composition serves every extra text.
    if (!extra.empty())
        text += "\n" + extra;
    return text;
}

} // namespace

Result<std::string> load_turn_instructions(const std::optional<std::string>& project,
    const std::optional<std::string>& home, const std::string& extra, const Sandbox& sandbox)
{
    if (!instructions_need_helper(project, home))
        return compose_instructions(project, home, extra, false);
    // Only the status of what the helper read is looked at here, never its content: a key that no
    // longer shows the same sends the reading back to the helper.
    if (auto kept = find_kept(project, home, sandbox); kept && file_keys_current(kept->second))
        return with_extra(std::move(kept->first), extra);
    const std::int64_t asked_ns = real_time_ns();
    json args = { { "project", project ? json(*project) : json() }, { "home", home ? json(*home) : json() },
        { "extra", "" } };
    TRY_ASSIGN(Outcome reply, run_work_tool_sandboxed(sandbox, "instructions", args));
    const json* keys_field = reply.details.is_object() ? find_field(reply.details, "keys") : nullptr;
    auto keys = keys_field ? file_keys_from_json(*keys_field) : std::nullopt;
    // The keys were taken in the helper before each read, so a later change shows in them, unless
    // it fell in the file system's same clock tick as the change before: such a text is used once.
    if (keys
        && std::all_of(keys->begin(), keys->end(), [&](const FileKey& k) { return file_key_settled(k, asked_ns); }))
        keep(KeptInstructions { project, home, sandbox.profile, reply.output, std::move(*keys) });
    else
        forget(project, home, sandbox);
    return with_extra(std::move(reply.output), extra);
}

} // namespace vindo::engine
