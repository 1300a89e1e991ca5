#pragma once
// The task board of a main chat: the `tasks` and `task_events` tables, the task as a plain value
// and its JSON form. The store enforces no transition: callers load a task, change fields and
// save it whole; every task write publishes "task.updated" on the board's topic and "inbox".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
struct Db;
}

namespace vindo::tasks {

struct BoardTask {
    std::int64_t id = 0;
    std::string root_id;
    std::optional<std::string> owner_id;
    std::string title;
    std::string body;
    std::string state; // "queued", "working", "pending", "done", "dropped"
    std::optional<std::string> pending; // "question", "review", "stopped", "failed"
    std::string note;
    std::optional<std::string> question;
    std::vector<std::string> options;
    std::optional<std::string> result;
    std::string origin; // "owner" or "agent"
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> done_at;
};

bool is_open(const BoardTask& task);

// Any failure reads ("not_found", "That task no longer exists").
Result<BoardTask> load_task(Db& db, std::int64_t id);
// With a root: that board in id order; without: every board's pending tasks (the owner's inbox).
Result<std::vector<BoardTask>> list_root_tasks(Db& db, const std::optional<std::string>& root_id);
// The open tasks the chat owns, in id order.
Result<std::vector<BoardTask>> list_owner_open_tasks(Db& db, const std::string& owner_id);
// The task's events {"at", "by", "kind", "text"} in order.
Result<json> list_task_events(Db& db, std::int64_t task_id);

Result<BoardTask> insert_task(Hub& hub, const std::string& root_id, const std::optional<std::string>& owner_id,
    const std::string& title, const std::string& body, const std::string& state, const std::string& origin);
// Writes every changeable column (updated_at becomes now) and publishes the row as stored.
Result<void> save_task(Hub& hub, const BoardTask& task);
// Puts a task back as it was read, its updated_at included, and publishes it: for a change that
// did not take place after all.
Result<void> restore_task(Hub& hub, const BoardTask& task);
// Publishes nothing.
Result<void> add_task_event(
    Db& db, std::int64_t task_id, const std::string& kind, const std::string& by, const std::string& text);
// As add_task_event; the new event's id.
Result<std::int64_t> record_task_event(
    Db& db, std::int64_t task_id, const std::string& kind, const std::string& by, const std::string& text);
// Takes back an event recorded for a change that did not take place after all.
Result<void> remove_task_event(Db& db, std::int64_t event_id);

json board_task_to_json(const BoardTask& task);

// The stored form of the options: a compact JSON array, none when empty; and back (anything but
// an array of strings reads as no options).
std::optional<std::string> encode_task_options(const std::vector<std::string>& options);
std::vector<std::string> parse_task_options(const std::optional<std::string>& text);

} // namespace vindo::tasks
