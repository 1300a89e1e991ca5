/*
 * Carries out an import run and the scan that lists what a run could bring over. A run loads the
 * companion's catalog, saves the requested connections first so that chats can be tied to them,
 * then plans each main chat ahead of its sub-agents and writes the plan one chat at a time. A chat
 * that fails gets its own result entry and the loop goes on, while an error in a shared step, such
 * as reading the catalog, ends the run. A mark stored with imported chats and connections lets a
 * later run skip them and lets the scan show them as imported. Sessions are handled by pointer
 * into the loaded catalog, which must therefore stay unchanged while they are in use.
 */
#include "import/job.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "engine/chat_events.hpp"
#include "import/connections.hpp"
#include "import/preview.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "store/vault.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::import {

namespace {

// Prefix of the stored origin of imported chats and connections. The query in imported_chat_index
// spells it out again, so the two must change together.
constexpr std::string_view kMark = "vindo-agent:";
// The request log is a convenience for the scan: past this, connections simply have no address.
constexpr std::chrono::milliseconds kEndpointReadTime = std::chrono::seconds(30);

// The session points into the job's catalog. The main entry is an index into the plan and always
// lies before the sub-agent's own, so the main chat has been dealt with when the sub-agent's turn
// comes.
struct PlanEntry {
    const CompanionSession* session = nullptr;
    std::optional<std::size_t> main; // the main chat's entry, for a sub-agent
};

json opt_json(const std::optional<std::string>& v)
{
    return v ? json(*v) : json(nullptr);
}

// Sub-agents by their number (unnumbered last), then by their place in the sidebar.
void sort_subagents(std::vector<const CompanionSession*>& list)
{
    // Numbers 2, none, 1 come out as 1, 2, none. A missing sidebar place counts as 0, and the
    // stable sort leaves full ties in catalog order.
    std::stable_sort(list.begin(), list.end(), [](const CompanionSession* a, const CompanionSession* b) {
        auto na = a->subagent_number.value_or(std::numeric_limits<std::int64_t>::max());
        auto nb = b->subagent_number.value_or(std::numeric_limits<std::int64_t>::max());
        if (na != nb)
            return na < nb;
        return a->sidebar_order.value_or(0) < b->sidebar_order.value_or(0);
    });
}

// A file that cannot be examined counts as 0 bytes, so it adds nothing to the total instead of
// ending the run.
std::uint64_t file_size(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The whole disk or the user's home folder would make every file the agent's workspace.
bool too_wide_for_project(Hub& hub, const std::string& folder)
{
    // Folder and home are compared both as written, less trailing slashes, and in canonical form.
    // Another spelling of the home folder is thus caught, and a path with no canonical form is
    // still compared as text. Folders inside the home folder are allowed.
    auto canonical = canonical_path(folder);
    if (folder == "/" || (canonical && *canonical == "/"))
        return true;
    auto home = env_value(hub.child_env, "HOME");
    if (!home || home->empty())
        return false;
    auto home_canonical = canonical_path(*home);
    std::string trimmed = *home;
    // "/home/u//" becomes "/home/u", while "/" keeps its one character.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    std::string folder_trimmed = folder;
    while (folder_trimmed.size() > 1 && folder_trimmed.back() == '/')
        folder_trimmed.pop_back();
    return folder_trimmed == trimmed || (canonical && home_canonical && *canonical == *home_canonical);
}

// What one run shares between its steps: the catalog, lookups into it, and what has been imported
// so far.
struct Job {
    Hub& hub;
    const ImportJobInput& in;
    CompanionCatalog catalog;
    std::unordered_map<std::string, const CompanionSession*> sessions;
    // Companion profile id to hub connection id. Starts with the earlier imports and grows as
    // import_connection saves more.
    std::map<std::string, std::string> connection_map;
    // Companion session id to hub chat id, for chats already imported.
    std::map<std::string, std::string> chat_index;
    // Project id by working folder. An empty value is remembered too: creating that project
    // failed, and it is not tried again for the next chat.
    std::map<std::string, std::optional<std::string>> folders;
    bool projects_added = false;

    // Returns the result entry for one requested connection. A failure is an entry as well, so the
    // other connections and the chats still get their turn.
    json import_connection(const ImportConnectionRequest& req)
    {
        auto failed = [&](std::string message) {
            return json { { "id", req.id }, { "message", std::move(message) }, { "status", "failed" } };
        };
        // A known id counts only while its connection can still be fetched; otherwise the import
        // goes on and saves a new one. A request repeated within the run is skipped here as well.
        if (auto it = connection_map.find(req.id); it != connection_map.end())
            if (auto existing = get_connection(hub, it->second))
                return json { { "connectionId", existing->id }, { "id", req.id }, { "name", existing->name },
                    { "status", "skipped" } };
        std::vector<const CompanionSession*> own;
        for (const auto& s : catalog.sessions)
            if (s.profile_id == req.id && !s.utility)
                own.push_back(&s);
        if (own.empty())
            return failed("Vindo Agent has no chats on that connection");
        std::vector<SessionWithBinding> looked;
        json binding = nullptr;
        // At most 20 sessions are previewed, which bounds the journals read for a connection with
        // many chats. A failed preview leaves its session in the list without a binding, and the
        // first binding found is the one stored.
        for (std::size_t i = 0; i < own.size() && i < 20; ++i) {
            SessionWithBinding item { own[i], std::nullopt };
            if (auto preview = preview_session(in.root, *own[i]))
                item.binding = preview->binding;
            if (binding.is_null() && item.binding)
                binding = *item.binding;
            looked.push_back(std::move(item));
        }
        // No endpoints are passed, since the address comes from the request. The sessions all
        // share one profile, so the front entry is used.
        auto gathered = gather_companion_connections(looked, {});
        std::optional<std::string> model;
        if (!gathered.empty())
            model = gathered.front().model;
        // The fallback looks through all the connection's sessions, also those past the first 20.
        if (!model)
            for (const auto* s : own)
                if (s->model) {
                    model = s->model;
                    break;
                }
        if (!model)
            return failed("The connection's model is unknown");
        auto normalized = normalize_endpoint_address(req.address);
        if (!normalized)
            return failed("That address is not valid");
        // Cuts the last ten characters, so it relies on normalize_endpoint_address ending its
        // result with a suffix of exactly that length.
        std::string base = normalized->substr(0, normalized->size() - 10);
        std::string name = req.name;
        // Without a name, the connection is called after host and model. The scheme and everything
        // from the next slash on are dropped; a port stays.
        if (name.empty()) {
            std::string host = base;
            if (auto p = base.find("://"); p != std::string::npos) {
                host = base.substr(p + 3);
                // npos is the largest size_t, so the minimum is npos only if neither search found
                // anything.
                auto end = std::min(host.find('/'), host.find("://"));
                if (end != std::string::npos)
                    host.resize(end);
            }
            name = host + " \u00b7 " + *model;
        }
        // imported_connection_index finds the connection again through importedFrom, so that
        // option has to keep the mark and the unchanged id.
        json options { { "imported", { { "binding", binding }, { "profileId", req.id } } },
            { "importedFrom", std::string(kMark) + req.id }, { "reasoning", req.reasoning } };
        if (!gathered.empty()) {
            // Limits that are missing, zero or negative are left out of the options.
            if (gathered.front().context_window && *gathered.front().context_window > 0)
                options["contextWindow"] = *gathered.front().context_window;
            if (gathered.front().max_output_tokens && *gathered.front().max_output_tokens > 0)
                options["maxOutputTokens"] = *gathered.front().max_output_tokens;
        }
        auto saved = save_connection(hub,
            json { { "api", "responses" }, { "baseUrl", base }, { "model", *model }, { "name", name },
                { "options", std::move(options) } });
        if (!saved)
            return failed(saved.error().message);
        // Recorded at once, so that chats written later in this run are tied to the new
        // connection.
        connection_map[req.id] = saved->id;
        return json { { "connectionId", saved->id }, { "id", req.id }, { "name", saved->name },
            { "status", "imported" } };
    }

    // Finds or makes the project for a chat from the "cwd" in its journal's first record. An empty
    // result means the chat comes over without a project; an error means only that the project
    // list could not be read.
    Result<std::optional<std::string>> resolve_project(const CompanionSession& s, const std::string& journal)
    {
        auto first = read_journal_head(journal).first;
        if (!first || !first->is_object() || !first->contains("cwd") || !(*first)["cwd"].is_string())
            return std::optional<std::string>();
        std::string folder = (*first)["cwd"].get<std::string>();
        if (!in.add_projects || s.workspace_id == "scratch" || too_wide_for_project(hub, folder))
            return std::optional<std::string>();
        if (auto it = folders.find(folder); it != folders.end())
            return it->second;
        // The number of projects is compared before and after, so projects_added is set only if
        // the list really changed, not whenever create_project succeeds.
        TRY_ASSIGN(auto before, list_projects(hub));
        std::optional<std::string> id;
        // A failure here costs the chat its project, not its import.
        if (auto made = create_project(hub, folder, std::nullopt))
            id = made->id;
        TRY_ASSIGN(auto after, list_projects(hub));
        if (after.size() != before.size())
            projects_added = true;
        folders[folder] = id;
        return id;
    }
};

// All four counts start at 0, so each appears in the result even when no chat ended that way.
// Every entry must carry a status by now.
json count_chats(const json& chats)
{
    std::map<std::string, int> counts { { "imported", 0 }, { "skipped", 0 }, { "failed", 0 }, { "cancelled", 0 } };
    for (const auto& c : chats)
        ++counts[c["status"].get<std::string>()];
    return counts;
}

} // namespace

// Maps companion session ids to hub chat ids. Chats still in status "importing" are left out, so
// an unfinished one does not count as imported.
Result<std::map<std::string, std::string>> imported_chat_index(Hub& hub)
{
    return with_reader(*hub.db, [](DbConn& conn) -> Result<std::map<std::string, std::string>> {
        TRY_ASSIGN(auto st,
            conn.prepare("SELECT imported_from, id FROM chats WHERE imported_from LIKE 'vindo-agent:%' AND status != "
                         "'importing'"));
        std::map<std::string, std::string> index;
        while (true) {
            TRY_ASSIGN(bool more, st.step());
            if (!more)
                break;
            std::string_view key;
            std::string from = st.text(0);
            key = from;
            // Strips the mark as often as it is repeated, so "vindo-agent:vindo-agent:x" is
            // indexed as "x". The key is a view into from, which has to outlive it.
            while (key.starts_with(kMark))
                key.remove_prefix(kMark.size());
            index[std::string(key)] = st.text(1);
        }
        return index;
    });
}

// Maps companion profile ids to hub connection ids. If two connections carry the same origin, the
// later one in the list wins.
Result<std::map<std::string, std::string>> imported_connection_index(Hub& hub)
{
    TRY_ASSIGN(auto list, list_connections(hub));
    std::map<std::string, std::string> index;
    for (const auto& c : list) {
        const json* from = c.options.is_object() ? find_field(c.options, "importedFrom") : nullptr;
        if (from && from->is_string() && from->get<std::string>().starts_with(kMark))
            index[from->get<std::string>().substr(kMark.size())] = c.id;
    }
    return index;
}

// Used by the scan and by the import, so a sub-agent is listed under the name it will get. A name
// that is empty or over 64 bytes gives way to the number, such as "sub-agent 3", or to plain
// "sub-agent".
std::string subagent_task_name(const CompanionSession& session)
{
    if (session.subagent_task_name) {
        auto name = agent_name_from_path(*session.subagent_task_name);
        if (!name.empty() && name.size() <= 64)
            return name;
    }
    if (session.subagent_number)
        return "sub-agent " + std::to_string(*session.subagent_number);
    return "sub-agent";
}

Result<json> run_import_job(Hub& hub, const ImportJobInput& in)
{
    const auto started = std::chrono::steady_clock::now();
    Job job { hub, in, {}, {}, {}, {}, {}, false };
    TRY_ASSIGN(job.catalog, load_companion_catalog(hub.home, in.root, CatalogLimits { in.cancel }));
    // The pointers are taken after the catalog has reached its final place in the job; replacing
    // or growing it later would leave them dangling.
    for (const auto& s : job.catalog.sessions)
        job.sessions[s.id] = &s;
    TRY_ASSIGN(job.connection_map, imported_connection_index(hub));

    json connections = json::array();
    bool any_imported = false;
    for (const auto& req : in.connections) {
        auto entry = job.import_connection(req);
        any_imported = any_imported || entry["status"] == "imported";
        connections.push_back(std::move(entry));
    }
    // One event covers all the new connections, sent before the chats that may refer to them.
    if (any_imported) {
        TRY_ASSIGN(auto list, list_connections(hub));
        json items = json::array();
        for (const auto& c : list)
            items.push_back(connection_to_json(c, has_vault_value(hub.vault, c.id)));
        publish_event(*hub.bus, { "sidebar" }, "connections.changed", json { { "connections", std::move(items) } });
    }

    // The plan: each main chat followed by its direct sub-agents.
    json chats = json::array();
    std::vector<PlanEntry> plan;
    std::set<std::string> planned;
    for (const auto& id : in.chats) {
        auto it = job.sessions.find(id);
        // Refused ids get a result entry but no place in the plan, so they are missing from the
        // progress totals.
        if (it == job.sessions.end() || it->second->utility) {
            chats.push_back(
                { { "id", id }, { "message", "Vindo Agent has no such chat to import" }, { "status", "failed" } });
            continue;
        }
        if (it->second->budget_owner_session_id) {
            chats.push_back(
                { { "id", id }, { "message", "A sub-agent comes over with its main chat" }, { "status", "failed" } });
            continue;
        }
        // An id asked for twice is planned once and gets a single entry.
        if (!planned.insert(id).second)
            continue;
        // Taken before the push, so it is the index the main chat is about to get.
        std::size_t main = plan.size();
        plan.push_back({ it->second, std::nullopt });
        std::vector<const CompanionSession*> subs;
        for (const auto& s : job.catalog.sessions)
            if (s.budget_owner_session_id == id)
                subs.push_back(&s);
        sort_subagents(subs);
        for (const auto* s : subs)
            if (planned.insert(s->id).second)
                plan.push_back({ s, main });
    }

    raise_wal_autocheckpoint(hub);
    // The destructor puts the checkpoint setting back on every way out, including the early
    // returns inside TRY_ASSIGN below.
    struct Restore {
        Hub& hub;
        ~Restore() { restore_wal_autocheckpoint(hub); }
    } restore { hub };

    // Paths and sizes run parallel to the plan. All sizes are gathered before the first chat, so
    // the byte total is fixed from the first progress event on.
    std::vector<std::optional<std::string>> paths;
    std::vector<std::uint64_t> sizes;
    std::uint64_t bytes_total = 0;
    for (const auto& entry : plan) {
        auto path = session_journal_path(in.root, *entry.session);
        std::uint64_t size = path ? file_size(*path) : 0;
        paths.push_back(path);
        sizes.push_back(size);
        bytes_total += size;
    }
    ImportProgressTracker tracker { &hub, in.run_id, bytes_total, 0, plan.size(), 0, std::chrono::steady_clock::now() };
    TRY_ASSIGN(job.chat_index, imported_chat_index(hub));

    // The hub chat for each plan entry, empty until it is written or found already imported.
    // Sub-agents take their parent from here.
    std::vector<std::optional<std::string>> slots(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& s = *plan[i].session;
        std::string title(trim_unicode_space(s.title));
        if (title.empty())
            title = "Untitled chat";
        publish_import_progress(tracker, title, sizes[i], true, 0);
        json entry { { "id", s.id }, { "title", title },
            { "parent", plan[i].main ? json(plan[*plan[i].main].session->id) : json(nullptr) } };
        auto finish = [&](const char* status, std::string message) {
            entry["status"] = status;
            entry["message"] = std::move(message);
        };
        // Called on the spot so that each return finish(...) leaves only this chat's work. The
        // entry and the progress bookkeeping below the lambda are then reached for every outcome.
        [&] {
            // Once the flag is set, each remaining entry passes through here and is listed as
            // cancelled, so the result still names the whole plan.
            if (in.cancel && in.cancel->load())
                return finish("cancelled", "The import was cancelled");
            // A skipped chat fills its slot too, so a sub-agent not yet imported can be attached
            // to a main chat from an earlier run.
            if (auto it = job.chat_index.find(s.id); it != job.chat_index.end()) {
                slots[i] = it->second;
                entry["chatId"] = it->second;
                return finish("skipped", "Already imported");
            }
            std::optional<std::string> parent;
            if (plan[i].main) {
                parent = slots[*plan[i].main];
                // A main chat that failed leaves its slot empty, and its sub-agents fail with it
                // rather than arrive without a parent.
                if (!parent)
                    return finish("failed", "Its main chat did not come over");
            }
            if (!paths[i])
                return finish("failed", "The conversation file is missing");
            auto project = job.resolve_project(s, *paths[i]);
            if (!project)
                return finish("failed", project.error().message);
            ChatToWrite write { *paths[i], sizes[i], {}, parent, std::nullopt, *project, std::nullopt, s };
            if (plan[i].main)
                write.task_name = subagent_task_name(s);
            // A chat whose connection has not been imported is still written, just with no
            // connection id.
            if (auto c = job.connection_map.find(s.profile_id); c != job.connection_map.end())
                write.connection_id = c->second;
            if (auto d = job.catalog.drafts.find(s.id); d != job.catalog.drafts.end())
                write.draft = d->second;
            auto item_bytes = sizes[i];
            // Not forced, so however often the writer reports, events stay within the 150 ms
            // limit.
            auto written = write_imported_chat(hub, write, in.cancel,
                [&](double fraction) { publish_import_progress(tracker, title, item_bytes, false, fraction); });
            // A cancel in the middle of a chat comes back as an error with code "cancelled" and
            // must not be counted as a failure.
            if (!written)
                return finish(written.error().code == "cancelled" ? "cancelled" : "failed", written.error().message);
            slots[i] = written->chat.id;
            job.chat_index[s.id] = written->chat.id;
            publish_chat_updated(hub, written->chat);
            entry["status"] = "imported";
            entry["chatId"] = written->chat.id;
            entry["rows"] = written->rows;
            if (!written->notes.empty())
                entry["notes"] = written->notes;
        }();
        chats.push_back(std::move(entry));
        // Skipped and failed chats add their full size as well, so bytes done reaches the total at
        // the end of the plan. The size is now in bytes_done, so the event below passes 0 item
        // bytes to avoid counting it twice.
        tracker.bytes_done += sizes[i];
        tracker.done += 1;
        publish_import_progress(tracker, title, 0, true, 0);
    }

    if (job.projects_added) {
        TRY_ASSIGN(auto projects, list_projects(hub));
        json items = json::array();
        for (const auto& p : projects)
            items.push_back(project_to_json(p));
        publish_event(*hub.bus, { "sidebar" }, "projects.changed", json { { "projects", std::move(items) } });
    }

    // Counted before the list is moved into the result, then merged in as top-level fields.
    json counts = count_chats(chats);
    json result { { "runId", in.run_id }, { "chats", std::move(chats) }, { "connections", std::move(connections) },
        { "seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() },
        { "finishedAt", now_ms() } };
    for (auto& [k, v] : counts.items())
        result[k] = v;
    return result;
}

// Describes the chats, projects and connections a run could import. Cancelling is noticed while
// the catalog loads, between sessions, and through the bounds given to the endpoint read.
Result<json> scan_import_source(Hub& hub, const std::string& root, const CancelFlag& cancel)
{
    TRY_ASSIGN(auto catalog, load_companion_catalog(hub.home, root, CatalogLimits { cancel }));
    TRY_ASSIGN(auto chat_index, imported_chat_index(hub));
    std::uint64_t utility = 0, empty = 0;
    std::unordered_map<std::string, SessionPreview> previews;
    std::vector<const CompanionSession*> readable;
    for (const auto& s : catalog.sessions) {
        if (cancel && cancel->load())
            return fail("cancelled", "The scan was cancelled");
        if (s.utility) {
            ++utility;
            continue;
        }
        // A session with no usable preview is only counted, as "empty", and takes no further part
        // in the scan.
        auto preview = preview_session(root, s);
        if (!preview) {
            ++empty;
            continue;
        }
        previews[s.id] = *preview;
        readable.push_back(&s);
    }
    // Grouped by main chat, so the loop below can show sub-agents inside their main chat's entry
    // and pass over them as chats of their own.
    std::map<std::string, std::vector<const CompanionSession*>> subagents;
    for (const auto* s : readable)
        if (s->budget_owner_session_id)
            subagents[*s->budget_owner_session_id].push_back(s);
    auto imported_as = [&](const std::string& id) {
        auto it = chat_index.find(id);
        return it == chat_index.end() ? json(nullptr) : json(it->second);
    };
    auto rows_json = [](const SessionPreview& p) { return p.rows ? json(*p.rows) : json(nullptr); };
    json chats = json::array();
    json projects = json::array();
    std::set<std::string> seen_projects;
    for (const auto* s : readable) {
        if (s->budget_owner_session_id)
            continue;
        const auto& preview = previews[s->id];
        json project = nullptr;
        if (preview.cwd && s->workspace_id != "scratch") {
            std::string name = *preview.cwd;
            // "/srv/app" is named "app". With a trailing slash nothing follows the last one, so
            // the whole path is kept as the name.
            if (auto slash = name.find_last_of('/'); slash != std::string::npos && slash + 1 < name.size())
                name = name.substr(slash + 1);
            if (name.empty() || name == "." || name == "..")
                name = *preview.cwd;
            struct stat st { };
            bool exists = ::stat(preview.cwd->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            project = json { { "path", *preview.cwd }, { "name", name }, { "exists", exists } };
            // Each folder is listed once, in the order its first chat appears, though every chat
            // carries its own copy of the project.
            if (seen_projects.insert(*preview.cwd).second)
                projects.push_back(project);
        }
        auto subs = subagents[s->id];
        sort_subagents(subs);
        json sub_json = json::array();
        // Covers the main chat with its sub-agents: 500 bytes with sub-agents of 200 and 100 give
        // 800.
        std::uint64_t total = preview.bytes;
        for (const auto* sub : subs) {
            const auto& p = previews[sub->id];
            total += p.bytes;
            sub_json.push_back({ { "id", sub->id }, { "title", sub->title }, { "task", subagent_task_name(*sub) },
                { "bytes", p.bytes }, { "rows", rows_json(p) }, { "importedAs", imported_as(sub->id) } });
        }
        // The sidebar order also serves as the creation time, and as the update time when it is
        // later than the last activity. Both are divided by 1000, and values below 1000 become
        // null instead of 0: 5400 gives 5, 999 gives null.
        auto so = s->sidebar_order.value_or(0);
        auto newest = std::max(s->last_activity_at.value_or(0), so);
        json model = opt_json(s->model);
        // The session's own model comes first; the binding's is used only if that is missing.
        if (model.is_null() && preview.binding && preview.binding->is_object() && preview.binding->contains("model")
            && (*preview.binding)["model"].is_string())
            model = (*preview.binding)["model"];
        chats.push_back({ { "id", s->id }, { "title", s->title }, { "project", project },
            { "createdAt", s->sidebar_order && so >= 1000 ? json(so / 1000) : json(nullptr) },
            { "updatedAt", newest >= 1000 ? json(newest / 1000) : json(nullptr) }, { "bytes", preview.bytes },
            { "rows", rows_json(preview) }, { "pinned", s->pinned }, { "archived", s->archived },
            { "readOnly", s->read_only }, { "side", s->parent_session_id.has_value() }, { "connection", s->profile_id },
            { "model", model }, { "importedAs", imported_as(s->id) }, { "subagents", std::move(sub_json) },
            { "totalBytes", total } });
    }
    auto endpoints = read_companion_endpoints(root, bounds_from_now(cancel, kEndpointReadTime, 1000));
    TRY_ASSIGN(auto connection_index, imported_connection_index(hub));
    std::vector<SessionWithBinding> items;
    // Sub-agents are included, so a connection used by none of the main chats is still offered.
    for (const auto* s : readable)
        items.push_back({ s, previews[s->id].binding });
    json connections = json::array();
    for (const auto& c : gather_companion_connections(items, endpoints)) {
        auto it = connection_index.find(c.id);
        connections.push_back(companion_connection_json(
            c, it == connection_index.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
    return json { { "root", root }, { "chats", std::move(chats) }, { "connections", std::move(connections) },
        { "projects", std::move(projects) },
        { "skipped", { { "utility", utility }, { "empty", empty }, { "unreadable", catalog.unreadable } } } };
}

} // namespace vindo::import
