/*
 * Lets agents read and update the task board, and moves tasks along as an agent's runs start and
 * end. The update_task tool edits one task of the caller's board, while the run hooks edit the
 * tasks a chat owns. Both work on a loaded copy and write it with save_task, which also publishes
 * it; most changes add an event as well. Status lines are published but not stored, and pass a
 * throttle shared by the whole process. task_tool_owner hands the tools and their instructions to
 * the engine.
 */
#include "tasks/lifecycle.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "engine/agents/team.hpp"
#include "store/context.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "tasks/board.hpp"
#include "util/log.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::tasks {

namespace {

// Counted in UTF-8 code points, not bytes.
constexpr std::size_t kBriefChars = 80;
constexpr auto kActivityGap = std::chrono::milliseconds(300);

// Counts the bytes that are not continuation bytes (10xxxxxx), which gives one per code point in
// valid UTF-8: "é…" is five bytes and counts 2.
std::size_t utf8_length(std::string_view text)
{
    std::size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Lines split at "\n", a "\r" before it dropped, the last piece kept.
std::vector<std::string_view> split_lines(std::string_view text)
{
    // The result has at least one piece, which activity_argument relies on when it calls front():
    // "" gives one empty line, and "a\r\nb\n" gives "a", "b" and "". The pieces are views into
    // text, which must outlive them.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
}

// The argument's first line, at most 80 characters, untrimmed.
std::string activity_argument(const json& args, std::string_view key)
{
    const json* v = find_field(args, key);
    // A missing argument, or one that is not a string, leaves the status line with its verb alone.
    if (!v || !v->is_string())
        return {};
    return utf8_first_chars(split_lines(v->get_ref<const std::string&>()).front(), kBriefChars);
}

// One process-wide record of when each chat last showed a line.
struct ActivityThrottle {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> last;
};

ActivityThrottle& activity_throttle()
{
    // Built on the first call; C++ runs this initialisation once even when several threads arrive
    // together.
    static ActivityThrottle throttle;
    return throttle;
}

bool throttle_allows(const std::string& chat_id)
{
    auto& t = activity_throttle();
    const auto now = std::chrono::steady_clock::now();
    // Held across both the look-up and the store, so two calls for one chat cannot both pass on
    // the same old time.
    std::lock_guard lock(t.mutex);
    auto it = t.last.find(chat_id);
    // The clock is read before the lock is taken, so another thread may have stored a later time
    // meanwhile; that counts as within the gap. With a last line at 1000 ms, one at 1299 is
    // refused and one at 1300 passes.
    if (it != t.last.end() && (now < it->second || now - it->second < kActivityGap))
        return false;
    // A refused line does not move the time. Otherwise a steady stream of lines would keep pushing
    // the gap ahead and none would show.
    t.last[chat_id] = now;
    return true;
}

// Blank text counts as not given. The pointer leads into args, so it holds only while args lives
// unchanged.
const std::string* nonblank_string(const json& args, std::string_view key)
{
    const json* v = find_field(args, key);
    if (!v || !v->is_string() || is_blank(v->get_ref<const std::string&>()))
        return nullptr;
    return &v->get_ref<const std::string&>();
}

// A sub-agent works on its parent's board; a chat without a parent is the root of its own.
std::string board_of(const Chat& chat)
{
    return chat.parent_id ? *chat.parent_id : chat.id;
}

std::string board_paragraph(const Chat& chat)
{
    if (chat.parent_id)
        return "The owner follows your work on a task board. Post a one-line progress note with update_task when you "
               "start a new step. Ask /root about the work; use update_task's question only for decisions only the "
               "owner can make.";
    // The quoted "New task T-<id>" is the opening that op_create puts on its message, so the two
    // wordings must stay alike.
    return "The owner tracks work on a task board. Tasks they create arrive as \"New task T-<id>\". When you start an "
           "agent for such a task, pass its task_id to spawn_agent; when you do it yourself, post progress with "
           "update_task and set result when done. Use list_tasks to see the board. Only the owner marks tasks done.";
}

// A failed call still becomes an outcome: the message is the text the agent reads, and the code
// travels beside it as JSON.
engine::Outcome text_outcome(const Result<std::string>& r)
{
    if (!r)
        return engine::Outcome { r.error().message, json { { "code", r.error().code } }, true };
    return engine::Outcome { *r, nullptr, false };
}

} // namespace

std::string first_line_brief(std::string_view text)
{
    for (std::string_view line : split_lines(text)) {
        std::string_view trimmed = trim_unicode_space(line);
        if (trimmed.empty())
            continue;
        // Measured after trimming, so indentation does not count: 76 characters behind five spaces
        // are kept whole. At 81 characters the first 79 and the ellipsis make 80.
        if (utf8_length(trimmed) <= kBriefChars)
            return std::string(trimmed);
        return utf8_first_chars(trimmed, kBriefChars - 1) + "\u2026";
    }
    return {};
}

std::string describe_tool_activity(std::string_view name, const json& args)
{
    if (name == "bash")
        return "Running " + activity_argument(args, "command");
    if (name == "read")
        return "Reading " + activity_argument(args, "path");
    if (name == "edit" || name == "write")
        return "Editing " + activity_argument(args, "path");
    if (name == "ls" || name == "find" || name == "grep")
        return "Searching the project";
    if (name == "spawn_agent")
        return "Starting " + activity_argument(args, "task_name");
    if (name == "send_message" || name == "followup_task")
        return "Messaging " + activity_argument(args, "target");
    if (name == "wait_agent")
        return "Waiting for agents";
    // A tool without a branch above still gets a line under its own name, such as "Using
    // update_task".
    return "Using " + std::string(name);
}

void publish_task_activity(Hub& hub, const std::string& chat_id, const std::string& text)
{
    // The empty text skips the throttle, because a clearing line dropped within the gap would
    // leave the old status showing. The check comes before the query, so a refused line costs no
    // database read.
    if (!text.empty() && !throttle_allows(chat_id))
        return;
    auto open = list_owner_open_tasks(*hub.db, chat_id);
    if (!open)
        return;
    for (const BoardTask& task : *open)
        publish_event(*hub.bus, { "tasks:" + task.root_id }, "task.activity",
            json { { "taskId", task.id }, { "chatId", chat_id }, { "text", text }, { "at", now_ms() } });
}

std::vector<engine::ToolDef> task_tool_definitions()
{
    std::vector<engine::ToolDef> defs;
    // No property is marked required; run_update_task itself checks that a note, a question or a
    // result was given.
    defs.push_back({ "update_task",
        "Update a task on the owner's board. Post a one-line progress note when you start a new step (note). Ask the "
        "owner a question only for a decision only they can make, such as priorities, approval for an outside action "
        "or missing access (question, with short options when possible); the task then waits on them and their answer "
        "comes back to you. Set result when you finish work tracked as a task. task_id defaults to your own task.",
        json { { "type", "object" },
            { "properties",
                { { "task_id", { { "type", "integer" }, { "minimum", 1 } } },
                    { "note", { { "type", "string" }, { "maxLength", 300 } } },
                    { "question", { { "type", "string" }, { "maxLength", 4000 } } },
                    { "options",
                        { { "type", "array" }, { "items", { { "type", "string" }, { "maxLength", 120 } } },
                            { "maxItems", 6 } } },
                    { "result", { { "type", "string" }, { "maxLength", 20000 } } } } },
            { "required", json::array() }, { "additionalProperties", false } } });
    defs.push_back({ "list_tasks", "List the tasks on this chat's board with their state, owner and latest note.",
        json { { "type", "object" }, { "properties", { { "include_done", { { "type", "boolean" } } } } },
            { "required", json::array() }, { "additionalProperties", false } } });
    return defs;
}

// Edits a copy in memory and saves it once at the end. The order of the parts matters: a note may
// move the task to working, a question then makes it pending, and a result looks at what the
// question left.
Result<std::string> run_update_task(const ToolContext& ctx, const json& args)
{
    Hub& hub = *ctx.hub;
    const Chat& caller = ctx.chat;
    const std::string board = board_of(caller);
    BoardTask task;
    const json* id_arg = find_field(args, "task_id");
    std::optional<std::int64_t> id = id_arg && id_arg->is_number_integer() ? json_int64(*id_arg) : std::nullopt;
    if (id) {
        TRY_ASSIGN(task, load_task(*hub.db, *id));
    } else {
        TRY_ASSIGN(auto own, list_owner_open_tasks(*hub.db, caller.id));
        if (own.empty())
            return fail("invalid", "You have no task on the board; pass task_id.");
        // The list is in id order, so the lowest id wins: with T-4 and T-9 open, T-4 is updated.
        task = std::move(own.front());
    }
    // load_task looks at the id alone, so a passed task_id can name a task of any board; this
    // check keeps the caller to its own.
    if (task.root_id != board)
        return fail("invalid", "That task belongs to another chat's board.");
    if (!is_open(task))
        return fail("invalid", "T-" + std::to_string(task.id) + " is already " + task.state + ".");
    const std::string by = agents::agent_path_of(caller);
    // An unowned task goes to the first chat that updates it. The run hooks find tasks by owner,
    // so from the save on they cover this one too.
    if (!task.owner_id)
        task.owner_id = caller.id;
    std::vector<std::string> actions;
    if (const std::string* note = nonblank_string(args, "note")) {
        task.note = std::string(trim_unicode_space(*note));
        // Other states are left alone, so a note on a pending task does not end its wait for the
        // owner.
        if (task.state == "queued")
            task.state = "working";
        TRY(add_task_event(*hub.db, task.id, "note", by, task.note));
        actions.push_back("note posted");
    }
    if (const std::string* question = nonblank_string(args, "question")) {
        task.state = "pending";
        task.pending = "question";
        task.question = std::string(trim_unicode_space(*question));
        // Cleared first, so choices offered with an earlier question do not stay under the new
        // one.
        task.options.clear();
        if (const json* options = find_field(args, "options"); options && options->is_array())
            for (const auto& o : *options)
                if (o.is_string())
                    task.options.push_back(o.get<std::string>());
        // The owner's answer is sent to the task's owner_id, so the chat that asks takes the task
        // over even if another chat had it.
        task.owner_id = caller.id;
        TRY(add_task_event(*hub.db, task.id, "question", by, *task.question));
        actions.push_back("question sent to the owner; their answer will arrive as a message");
    }
    if (const std::string* result = nonblank_string(args, "result")) {
        task.result = std::string(trim_unicode_space(*result));
        // A question, from this call or an earlier one, keeps the task waiting for its answer, and
        // the result is just stored beside it. An empty pending compares unequal to "question", so
        // a working task goes to review.
        if (task.pending != "question") {
            task.state = "pending";
            task.pending = "review";
        }
        // The event gets the one-line brief; the full text is in the task's result.
        TRY(add_task_event(*hub.db, task.id, "result", by, first_line_brief(*task.result)));
        actions.push_back("result recorded for the owner's review");
    }
    // Comes before the save, so a call with nothing usable also drops the ownership set above.
    if (actions.empty())
        return fail("invalid", "Pass a note, a question or a result.");
    TRY(save_task(hub, task));
    std::string out = "T-" + std::to_string(task.id) + ": ";
    // A note and a result on task 5 read "T-5: note posted; result recorded for the owner's
    // review."
    for (std::size_t i = 0; i < actions.size(); ++i)
        out += (i ? "; " : "") + actions[i];
    return out + ".";
}

Result<std::string> run_list_tasks(const ToolContext& ctx, const json& args)
{
    Hub& hub = *ctx.hub;
    const json* flag = find_field(args, "include_done");
    const bool include_done = flag && flag->is_boolean() && flag->get<bool>();
    TRY_ASSIGN(auto all, list_root_tasks(*hub.db, board_of(ctx.chat)));
    json list = json::array();
    for (const BoardTask& t : all) {
        if (!include_done && !is_open(t))
            continue;
        // Stays null when the task has no owner or the owner's chat cannot be loaded; the task is
        // listed either way.
        json owner = nullptr;
        if (t.owner_id)
            if (auto chat = get_chat(hub, *t.owner_id))
                owner = agents::agent_path_of(*chat);
        list.push_back(json { { "task_id", t.id }, { "title", t.title }, { "state", t.state },
            { "pending", t.pending ? json(*t.pending) : json() }, { "owner", owner }, { "note", t.note } });
    }
    return dump_json(json { { "tasks", std::move(list) } });
}

void start_board_task(Hub& hub, const std::string& root_id, const Chat& agent, const std::string& message,
    std::optional<std::int64_t> task_id)
{
    // The lambda gives TRY a function that returns a Result, so the one check at the end logs
    // whichever step failed.
    auto run = [&]() -> Result<void> {
        std::optional<BoardTask> task;
        // An id that does not load or belongs to another board is passed over, and a new task is
        // made for the agent instead.
        if (task_id)
            if (auto loaded = load_task(*hub.db, *task_id); loaded && loaded->root_id == root_id)
                task = std::move(*loaded);
        if (!task) {
            const std::string title = agent.task_name ? *agent.task_name : first_line_brief(message);
            TRY_ASSIGN(BoardTask made, insert_task(hub, root_id, agent.id, title, message, "working", "agent"));
            task = std::move(made);
        }
        // insert_task has already set these for a new task; they matter for an existing one, which
        // may be queued, pending or owned by another chat.
        task->owner_id = agent.id;
        task->state = "working";
        task->pending.reset();
        TRY(save_task(hub, *task));
        const std::string path = agents::agent_path_of(agent);
        return add_task_event(*hub.db, task->id, "started", path, "Started " + path);
    };
    if (auto done = run(); !done)
        log_line("task board", done.error().code + ": " + done.error().message);
}

void mark_tasks_thinking(Hub& hub, const std::string& chat_id)
{
    if (auto open = list_owner_open_tasks(*hub.db, chat_id)) {
        for (BoardTask& task : *open) {
            // A task already in this state is not written, so it gets no new updated_at and no
            // extra "task.updated".
            if (task.state == "working" && !task.pending)
                continue;
            task.state = "working";
            task.pending.reset();
            (void)save_task(hub, task);
        }
    }
    publish_task_activity(hub, chat_id, "Thinking\u2026");
}

void finish_board_task(
    Hub& hub, const std::string& chat_id, const std::string& status, const std::optional<std::string>& text)
{
    // Used as the event's author when the chat can no longer be loaded, so the tasks are still
    // handed over.
    std::string by = "agent";
    if (auto chat = get_chat(hub, chat_id))
        by = agents::agent_path_of(*chat);
    if (auto open = list_owner_open_tasks(*hub.db, chat_id)) {
        for (BoardTask& task : *open) {
            // The run in which an agent asks its question ends as well; without this skip that end
            // would turn the question into a review.
            if (task.pending == "question")
                continue;
            task.state = "pending";
            // "limit" and "stopped" both become "stopped", "failed" stays, and any other status
            // means review. The event below keeps the raw status as its kind, so a run ended by
            // "limit" has pending "stopped" and an event of kind "limit".
            task.pending = status == "limit" || status == "stopped" ? "stopped"
                : status == "failed"                                ? "failed"
                                                                    : "review";
            // Final text replaces a result that update_task stored earlier; without any, that
            // result stays.
            if (text)
                task.result = *text;
            (void)save_task(hub, task);
            (void)add_task_event(*hub.db, task.id, status, by, text ? first_line_brief(*text) : status);
        }
    }
    // The tasks handed over above are pending and so still open, which is why the look-up by owner
    // finds them and clears their lines.
    publish_task_activity(hub, chat_id, "");
}

engine::ToolOwner task_tool_owner()
{
    engine::ToolOwner owner;
    owner.name = "tasks";
    owner.order = 20;
    owner.handles = [](std::string_view name) { return name == "update_task" || name == "list_tasks"; };
    owner.definitions = [](const ToolContext&) { return task_tool_definitions(); };
    // The definitions do not depend on the context, so one constant key fits them all; if they
    // came to vary, the key would have to vary with them.
    owner.definitions_key = [](const ToolContext&) { return std::string("same"); };
    owner.instructions = [](const ToolContext& ctx, const std::vector<std::string>& offered) -> std::string {
        // The main chat's paragraph speaks of spawn_agent too.
        auto has = [&](std::string_view n) { return std::find(offered.begin(), offered.end(), n) != offered.end(); };
        // The paragraph tells the agent to use these tools, so it is left out when one is not on
        // offer. A sub-agent's text does not mention spawn_agent and does not need it.
        if (!has("update_task") || !has("list_tasks") || (!ctx.chat.parent_id && !has("spawn_agent")))
            return {};
        return board_paragraph(ctx.chat);
    };
    // Taking input by value keeps it in the coroutine's frame, so the references passed on stay
    // valid. Any name but update_task goes to run_list_tasks, so a third tool needs a branch here
    // as well as a place in handles and definitions.
    owner.call = [](engine::ToolCallInput input) -> awaitable<engine::Outcome> {
        if (input.name == "update_task")
            co_return text_outcome(run_update_task(input.context, input.arguments));
        co_return text_outcome(run_list_tasks(input.context, input.arguments));
    };
    return owner;
}

} // namespace vindo::tasks
