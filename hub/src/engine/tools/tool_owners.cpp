#include "engine/tools/tool_owners.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "engine/live_rows.hpp"
#include "engine/registry.hpp"
#include "engine/tools/shell_tools.hpp"
#include "store/context.hpp"
#include "store/hub.hpp"
#include "util/async.hpp"

namespace vindo::engine {

void add_tool_owner(Engine& engine, ToolOwner owner)
{
    auto shared = std::make_shared<const ToolOwner>(std::move(owner));
    std::lock_guard lock(engine.tool_owners_mutex);
    for (auto& o : engine.tool_owners)
        if (o->name == shared->name) {
            o = std::move(shared);
            return;
        }
    engine.tool_owners.push_back(std::move(shared));
    std::stable_sort(engine.tool_owners.begin(), engine.tool_owners.end(),
        [](const auto& a, const auto& b) { return a->order < b->order; });
}

// The list a set of owners offered under a set of keys, kept on the Engine.
struct KeptToolDefinitions {
    ToolOwners owners;
    std::vector<std::string> keys;
    ToolList definitions;
    std::vector<std::string> names;
};

namespace {

// Chats of one hub differ in a few keys only (project folder or none, read-only mode, MCP on).
constexpr std::size_t kKeptDefinitionLists = 8;

// The keys of every family that offers tools in this step; nullopt when one of them has none (its
// definitions are then built again, and so the whole list is).
std::optional<std::vector<std::string>> definition_keys(const ToolOwners& owners, const ToolContext& context)
{
    std::vector<std::string> keys;
    keys.reserve(owners.size());
    for (const auto& owner : owners) {
        if (!owner->definitions) {
            keys.emplace_back();
            continue;
        }
        if (!owner->definitions_key)
            return std::nullopt;
        auto key = owner->definitions_key(context);
        if (!key)
            return std::nullopt;
        keys.push_back(std::move(*key));
    }
    return keys;
}

} // namespace

OfferedTools offered_tools(Engine& engine, const ToolContext& context)
{
    std::vector<std::shared_ptr<const ToolOwner>> owners;
    {
        std::lock_guard lock(engine.tool_owners_mutex);
        owners = engine.tool_owners;
    }
    OfferedTools out;
    out.owners = owners;
    std::vector<std::string> names;
    const auto keys = definition_keys(owners, context);
    std::shared_ptr<const KeptToolDefinitions> kept;
    if (keys) {
        std::lock_guard lock(engine.tool_owners_mutex);
        for (const auto& entry : engine.kept_definitions)
            if (entry->owners == owners && entry->keys == *keys) {
                kept = entry;
                break;
            }
    }
    if (kept) {
        out.definitions = kept->definitions;
        names = kept->names;
    } else {
        std::vector<ToolDef> definitions;
        std::set<std::string, std::less<>> seen;
        for (const auto& owner : owners) {
            if (!owner->definitions)
                continue;
            for (auto& def : owner->definitions(context)) {
                // The first family to offer a name keeps it; a second definition would only confuse the model.
                if (!seen.insert(def.name).second)
                    continue;
                names.push_back(def.name);
                definitions.push_back(std::move(def));
            }
        }
        out.definitions = ToolList(std::move(definitions));
        if (keys) {
            auto made
                = std::make_shared<KeptToolDefinitions>(KeptToolDefinitions { owners, *keys, out.definitions, names });
            std::lock_guard lock(engine.tool_owners_mutex);
            auto& list = engine.kept_definitions;
            // Lists of owners that were replaced since go; a few keys (folder, mode, servers) stay.
            std::erase_if(list, [&](const auto& entry) { return entry->owners != owners; });
            if (list.size() >= kKeptDefinitionLists)
                list.erase(list.begin());
            list.push_back(std::move(made));
        }
    }
    for (const auto& owner : owners) {
        if (!owner->instructions)
            continue;
        std::string paragraph = owner->instructions(context, names);
        if (paragraph.empty())
            continue;
        if (!out.instructions.empty())
            out.instructions += "\n\n";
        out.instructions += paragraph;
    }
    return out;
}

std::shared_ptr<const ToolOwner> owner_of(const ToolOwners& owners, std::string_view name)
{
    for (const auto& owner : owners)
        if (owner->handles && owner->handles(name))
            return owner;
    return nullptr;
}

namespace {

// The kept outputs outside the chat's own folder `own` that rows of its context name: rows it
// shares with another chat (a fork's, a sub-agent's inherited history) and rows stored before each
// chat had a folder of its own. Only files in the hub's outputs folder count.
std::vector<std::string> outputs_named_elsewhere(Hub& hub, const std::string& chat_id, const std::string& own)
{
    std::vector<std::string> named;
    auto rows = read_model_context(*hub.db, chat_id);
    if (!rows)
        return named;
    const std::string all = std::filesystem::path(own).parent_path().string();
    for (const Row& row : *rows) {
        if (row.kind != "tool" || !row.body.is_object())
            continue;
        auto details = row.body.find("details");
        if (details == row.body.end() || !details->is_object())
            continue;
        auto full = details->find("fullOutput");
        if (full == details->end() || !full->is_string())
            continue;
        auto path = require_absolute_path(full->get<std::string>());
        if (!path || *path == all || !path_is_under(*path, all) || path_is_under(*path, own))
            continue;
        if (std::find(named.begin(), named.end(), *path) == named.end())
            named.push_back(*path);
    }
    return named;
}

awaitable<Outcome> run_workspace_call(ToolCallInput input)
{
    const ToolContext& context = input.context;
    if (!context.project_folder)
        co_return Outcome { "This chat has no project folder, so it has no file or shell tools.", nullptr, true };
    auto hub = context.hub;
    // Each chat's commands see the output its own calls kept and every kept output that rows of its
    // context name, and no other.
    std::string outputs = chat_outputs_folder(hub->home, context.chat.id);
    auto elsewhere = co_await run_blocking(
        [&hub, &context, &outputs] { return outputs_named_elsewhere(*hub, context.chat.id, outputs); });
    Sandbox sandbox = hub->sandbox;
    sandbox.chat = context.chat.id;
    if (auto reading = sandbox_reading(sandbox, outputs))
        sandbox = std::move(*reading);
    if (elsewhere) {
        for (const std::string& file : *elsewhere)
            if (auto reading = sandbox_reading(sandbox, file))
                sandbox = std::move(*reading);
    }
    Workspace workspace { *context.project_folder, std::move(outputs), std::move(sandbox), hub->child_env,
        context.chat.mode == "read" };
    auto sink = std::make_shared<vindo::ToolOutputSink>(
        new_tool_output_sink(hub, context.chat.id, input.seq, context.engine->clock));
    engine::ToolOutputSink pieces = [sink](std::string_view piece) { push_tool_output(*sink, piece); };
    auto running = run_workspace_tool(workspace, input.name, std::move(input.arguments), pieces, context.stop);
    Result<Outcome> answer = co_await std::move(running);
    flush_tool_output(*sink);
    if (!answer)
        co_return Outcome { answer.error().message, nullptr, true };
    co_return std::move(*answer);
}

} // namespace

ToolOwner workspace_tool_owner()
{
    ToolOwner owner;
    owner.name = "workspace";
    owner.order = 0;
    owner.definitions = [](const ToolContext& context) {
        if (!context.project_folder)
            return std::vector<ToolDef> {};
        return workspace_tool_definitions(context.chat.mode == "read");
    };
    owner.definitions_key = [](const ToolContext& context) -> std::optional<std::string> {
        if (!context.project_folder)
            return "none";
        return context.chat.mode == "read" ? "read" : "all";
    };
    owner.handles = [](std::string_view name) {
        for (const char* n : { "read", "ls", "find", "grep", "write", "edit", "bash" })
            if (name == n)
                return true;
        return false;
    };
    owner.call = run_workspace_call;
    return owner;
}

} // namespace vindo::engine
