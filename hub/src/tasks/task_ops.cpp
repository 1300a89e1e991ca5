#include "tasks/task_ops.hpp"

#include "api/operation_table.hpp"
#include "engine/chat_control.hpp"
#include "engine/mailbox.hpp"
#include "store/chats.hpp"
#include "store/context.hpp"
#include "store/hub.hpp"
#include "tasks/board.hpp"
#include "tasks/lifecycle.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::tasks {

namespace {

Result<std::int64_t> required_task_id(const json& request)
{
    const json* v = find_field(request, "taskId");
    std::optional<std::int64_t> id = v && v->is_number_integer() ? json_int64(*v) : std::nullopt;
    if (!id)
        return fail("invalid", "Missing taskId");
    return *id;
}

// A string whose trimmed text is not empty; the trimmed text.
Result<std::string> required_text_field(const json& request, const char* name)
{
    const json* v = find_field(request, name);
    if (v && v->is_string())
        if (std::string_view t = trim_unicode_space(v->get_ref<const std::string&>()); !t.empty())
            return std::string(t);
    return fail("invalid", std::string("Missing ") + name);
}

std::string task_label(const BoardTask& task)
{
    return "T-" + std::to_string(task.id);
}

// Where the owner's words about a task go: the agent that has it, else the main chat.
const std::string& recipient_of(const BoardTask& task)
{
    return task.owner_id ? *task.owner_id : task.root_id;
}

// `owner_text` is the part of `text` that the owner wrote, when the hub wraps it in words of its
// own or of an agent's (a question, a title): only the owner's part counts as the owner's words.
Result<void> tell(
    Hub& hub, const std::string& chat_id, const std::string& text, const std::optional<std::string>& owner_text)
{
    TRY(send_chat_message(hub.engine, chat_id, text, json::array(), json::array(), true, owner_text));
    return {};
}

// The message starts the recipient's run, whose start and end hooks read and rewrite the task; so the
// owner's change and its event are recorded first, or the run would hand back the old state over
// them. A message that cannot be sent takes both back: the task is exactly as it was.
Result<void> tell_after_saving(
    Hub& hub, const BoardTask& before, const std::string& text, const std::string& owner_text, const char* event_kind)
{
    auto event = record_task_event(*hub.db, before.id, event_kind, "owner", owner_text);
    if (!event) {
        (void)restore_task(hub, before);
        return fail(event.error());
    }
    if (auto told = tell(hub, recipient_of(before), text, owner_text); !told) {
        (void)remove_task_event(*hub.db, *event);
        (void)restore_task(hub, before);
        return told;
    }
    return {};
}

Result<json> op_get(Hub& hub, const json& request)
{
    TRY_ASSIGN(std::int64_t id, required_task_id(request));
    TRY_ASSIGN(BoardTask task, load_task(*hub.db, id));
    TRY_ASSIGN(json events, list_task_events(*hub.db, id));
    return json { { "task", board_task_to_json(task) }, { "events", std::move(events) } };
}

Result<json> op_list(Hub& hub, const json& request)
{
    const json* root = find_field(request, "rootId");
    std::optional<std::string> root_id;
    if (root && root->is_string())
        root_id = root->get<std::string>();
    TRY_ASSIGN(auto list, list_root_tasks(*hub.db, root_id));
    json out = json::array();
    for (const BoardTask& t : list)
        out.push_back(board_task_to_json(t));
    return out;
}

Result<json> op_create(Hub& hub, const json& request)
{
    TRY_ASSIGN(std::string root_id, required_text_field(request, "rootId"));
    TRY_ASSIGN(Chat root, get_chat(hub, root_id));
    if (root.parent_id)
        return fail("invalid", "Tasks belong to a main chat");
    TRY_ASSIGN(std::string title, required_text_field(request, "title"));
    std::string body;
    if (const json* b = find_field(request, "body"); b && b->is_string())
        body = std::string(trim_unicode_space(b->get_ref<const std::string&>()));
    TRY_ASSIGN(
        BoardTask task, insert_task(hub, root_id, std::nullopt, first_line_brief(title), body, "queued", "owner"));
    TRY(add_task_event(*hub.db, task.id, "created", "owner", title));
    std::string text = "New task " + task_label(task) + ": " + title;
    if (!body.empty())
        text += "\n\n" + body;
    TRY(tell(hub, root_id, text, std::nullopt));
    return board_task_to_json(task);
}

Result<json> op_answer(Hub& hub, const json& request)
{
    TRY_ASSIGN(std::int64_t id, required_task_id(request));
    TRY_ASSIGN(BoardTask task, load_task(*hub.db, id));
    TRY_ASSIGN(std::string answer, required_text_field(request, "text"));
    const std::string text = task.question ? "Answer to your question on " + task_label(task) + " (\u201C"
            + first_line_brief(*task.question) + "\u201D):\n" + answer
                                           : "About " + task_label(task) + ": " + answer;
    const BoardTask before = task;
    task.question.reset();
    task.options.clear();
    task.state = "working";
    task.pending.reset();
    TRY(save_task(hub, task));
    TRY(tell_after_saving(hub, before, text, answer, "answer"));
    TRY_ASSIGN(task, load_task(*hub.db, id));
    return board_task_to_json(task);
}

Result<json> op_close(Hub& hub, const json& request, bool done)
{
    TRY_ASSIGN(std::int64_t id, required_task_id(request));
    TRY_ASSIGN(BoardTask task, load_task(*hub.db, id));
    const std::string word = done ? "done" : "dropped";
    task.state = word;
    task.pending.reset();
    task.question.reset();
    task.options.clear();
    task.done_at = now_ms();
    TRY(save_task(hub, task));
    TRY(add_task_event(*hub.db, task.id, word, "owner", done ? "Marked done" : "Dropped"));
    TRY_ASSIGN(Chat root, get_chat(hub, task.root_id));
    // The title may be an agent's: the owner's own words leave it out.
    TRY(engine::send_agent_mail(hub, hub.engine, root.id, "owner", "owner", root, engine::mail_type::kOwnerNote,
        "The owner marked " + task_label(task) + " (" + task.title + ") " + word + ".", std::nullopt,
        "The owner marked " + task_label(task) + " " + word + "."));
    TRY_ASSIGN(task, load_task(*hub.db, id));
    return board_task_to_json(task);
}

Result<json> op_reopen(Hub& hub, const json& request)
{
    TRY_ASSIGN(std::int64_t id, required_task_id(request));
    TRY_ASSIGN(BoardTask task, load_task(*hub.db, id));
    TRY_ASSIGN(std::string note, required_text_field(request, "note"));
    const BoardTask before = task;
    task.state = "working";
    task.pending.reset();
    task.done_at.reset();
    TRY(save_task(hub, task));
    TRY(tell_after_saving(
        hub, before, "Reopened " + task_label(task) + " (" + task.title + "):\n" + note, note, "reopened"));
    TRY_ASSIGN(task, load_task(*hub.db, id));
    return board_task_to_json(task);
}

} // namespace

Result<json> handle_task_request(Hub& hub, const std::string& op, const json& request)
{
    if (op == "tasks.get")
        return op_get(hub, request);
    if (op == "tasks.list")
        return op_list(hub, request);
    if (op == "tasks.create")
        return op_create(hub, request);
    if (op == "tasks.answer")
        return op_answer(hub, request);
    if (op == "tasks.done")
        return op_close(hub, request, true);
    if (op == "tasks.drop")
        return op_close(hub, request, false);
    if (op == "tasks.reopen")
        return op_reopen(hub, request);
    return fail("unknown_op", "Unknown operation " + op);
}

void register_task_operations()
{
    // Reads answer where the request was read; the board's changes wait for the writer, so they run
    // on the blocking pool.
    for (const char* name : { "tasks.get", "tasks.list" })
        server::register_operation(name, server::inline_operation(handle_task_request));
    server::register_operation_family("tasks.",
        server::blocking_operation([](std::shared_ptr<Hub> hub, const std::string& op,
                                       const json& request) { return handle_task_request(*hub, op, request); },
            "The task operation stopped unexpectedly"));
}

} // namespace vindo::tasks
