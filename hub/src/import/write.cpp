/*
 * Turns one journal into a chat and its rows, with write_imported_chat in charge. The journal is
 * indexed and planned before the database is touched; the chat goes in before its rows because
 * they refer to it, and fill_chat converts records one at a time into batches. Each batch commits
 * in its own transaction, so a failure while filling is undone by deleting the chat, not by a
 * rollback. Progress runs from 0 to 0.4 while reading and from there towards 1 while writing.
 */
#include "import/write.hpp"

#include <cmath>

#include "import/journal.hpp"
#include "import/row_plan.hpp"
#include "store/checkpointer.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/search.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::import {

namespace {

// The division brings sidebar_order to the milliseconds of now_ms: 1700000000000000 becomes
// 1700000000000. A value below 1000 would become 0, so the current time is used instead.
std::int64_t creation_time(const CompanionSession& s)
{
    if (s.sidebar_order && *s.sidebar_order / 1000 > 0)
        return *s.sidebar_order / 1000;
    return now_ms();
}

// The run state the companion kept for the chat: its queued messages and its last error.
std::optional<json> read_run_state(const JournalIndex& index, const std::string& path)
{
    // The index holds only the record's place and the key inside it, hence the second look at the
    // file. A failure gives an empty result, not an error: the chat is still imported, without its
    // queued messages and error notice.
    if (!index.state)
        return std::nullopt;
    auto file = open_journal_file(path);
    if (!file)
        return std::nullopt;
    std::string line;
    auto read = read_journal_record(file->fd.get(), index.state->offset, index.state->length, line);
    if (!read)
        return std::nullopt;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto it = parsed->find(index.state->key);
    if (it == parsed->end() || !it->is_object())
        return std::nullopt;
    return *it;
}

std::string plural(std::uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

Result<std::string> insert_chat(Hub& hub, const ChatToWrite& entry, const std::string& draft, std::int64_t created)
{
    const auto& s = entry.session;
    std::string id = new_id();
    std::optional<std::int64_t> limit;
    // Kept as whole millionths, rounded because a decimal cost may not be exact in binary: 1.5
    // becomes 1500000.
    if (s.cost_limit)
        limit = static_cast<std::int64_t>(std::llround(*s.cost_limit * 1000000.0));
    TRY(with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        // The chat keeps the status 'importing' until the last update in write_imported_chat; ?10
        // gives all three times the same value.
        TRY_ASSIGN(auto st,
            conn.prepare("INSERT INTO chats(id, project_id, parent_id, task_name, title, connection_id, model, effort, "
                         "mode, status, created_at, updated_at, activity_at, archived, pinned, draft, limit_micros, "
                         "imported_from) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'importing', ?10, ?10, ?10, ?11, "
                         "?12, ?13, ?14, ?15)"));
        st.bind(1, id)
            .bind(2, entry.project_id)
            .bind(3, entry.parent_id)
            .bind(4, entry.task_name)
            .bind(5, std::string(trim_unicode_space(s.title)))
            .bind(6, entry.connection_id)
            .bind(7, s.model)
            .bind(8, effort_from_thinking(s.thinking_level))
            .bind(9, s.read_only ? "read" : "edit")
            .bind(10, created)
            .bind(11, s.archived)
            .bind(12, s.pinned)
            .bind(13, draft)
            .bind(14, limit)
            .bind(15, "vindo-agent:" + s.id);
        return st.run();
    }));
    return id;
}

void delete_chat(Hub& hub, const std::string& id)
{
    (void)with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(auto st, conn.prepare("DELETE FROM chats WHERE id=?1"));
        st.bind(1, id);
        return st.run();
    });
}

struct Filled {
    std::uint64_t rows = 0;
    std::int64_t latest = 0;
    std::uint64_t context_notes = 0;
    std::uint64_t tool_images = 0;
};

Result<Filled> fill_chat(Hub& hub, const std::string& chat_id, const ChatToWrite& entry, const JournalIndex& index,
    RowPlan plan, std::int64_t created, const std::optional<json>& run_state, const CancelFlag& cancel,
    const ImportProgressFn& progress)
{
    TRY_ASSIGN(auto file, open_journal_file(entry.journal));
    ConversionState state;
    state.index = &index;
    state.fd = file.fd.release();
    state.plan = std::move(plan);
    state.last_time = created;
    state.is_subagent = entry.session.budget_owner_session_id.has_value();

    Filled filled;
    filled.latest = created;
    std::vector<ImportedRow> batch;
    std::size_t batch_bytes = 0;
    auto write_batch = [&]() -> Result<void> {
        // Cancelling is checked before each batch, so one already being written is still
        // committed; the caller then deletes the chat.
        if (cancel && cancel->load())
            return fail("cancelled", "The import was cancelled");
        TRY(append_imported_rows(hub, chat_id, batch));
        // At least 1, so an empty plan does not divide by zero. With 200 of 400 items consumed the
        // fraction is 0.4 + 0.6 * 0.5 = 0.7.
        double n = static_cast<double>(std::max<std::size_t>(state.plan.items.size(), 1));
        if (progress)
            progress(0.4 + 0.6 * std::min(static_cast<double>(state.cursor) / n, 1.0));
        filled.rows += batch.size();
        batch.clear();
        batch_bytes = 0;
        return {};
    };
    while (true) {
        TRY_ASSIGN(auto row, next_imported_row(state));
        if (!row)
            break;
        filled.latest = std::max(filled.latest, row->created_at);
        batch_bytes += row->body.size();
        batch.push_back(std::move(*row));
        // Whichever limit is reached first ends the batch. The row that crosses the byte limit is
        // already in it, so a batch can exceed that limit by part of one row.
        if (batch.size() >= kImportBatchRows || batch_bytes >= kImportBatchBytes)
            TRY(write_batch());
    }
    if (!batch.empty())
        TRY(write_batch());

    if (run_state) {
        auto it = run_state->find("errorMessage");
        if (it != run_state->end() && it->is_string() && !is_blank(it->get<std::string>())) {
            ordered_json body;
            body["level"] = "error";
            body["text"] = "The last turn stopped with an error in Vindo Agent: "
                + std::string(trim_unicode_space(it->get<std::string>()));
            // The batch is empty by now, so it carries only this notice. The latest time seen
            // keeps the notice from being dated before the rows above it.
            batch.push_back(ImportedRow { "notice", "done", filled.latest, dump_json(body) });
            TRY(append_imported_rows(hub, chat_id, batch));
            filled.rows += 1;
        }
    }
    filled.context_notes = state.context_notes;
    filled.tool_images = state.tool_images;
    return filled;
}

} // namespace

// An empty result and the string "none" are different answers: the first says that no level was
// chosen, the second that thinking is off.
std::optional<std::string> effort_from_thinking(const std::optional<std::string>& level)
{
    if (!level || level->empty() || *level == "default")
        return std::nullopt;
    if (*level == "off")
        return "none";
    if (*level == "max")
        return "xhigh";
    return level;
}

// A higher threshold lets the write-ahead log grow further between checkpoints, so bulk writing is
// interrupted by fewer of them.
void raise_wal_autocheckpoint(Hub& hub)
{
    set_checkpoint_frames(*hub.db, 16384);
}
// Sets SQLite's default of 1000 frames, not whatever value was in force before the raise.
void restore_wal_autocheckpoint(Hub& hub)
{
    set_checkpoint_frames(*hub.db, 1000);
}

Result<void> append_imported_rows(Hub& hub, const std::string& chat_id, const std::vector<ImportedRow>& rows)
{
    auto written = with_transaction(*hub.db, [&](DbConn& conn) -> Result<void> {
        // The numbers are reserved in the same transaction as the inserts, so a failed batch
        // leaves no gap. RETURNING gives the new last number: from 7 with 3 rows it is 10, and the
        // inserts use 10 - 3 + 1 + i, which is 8, 9 and 10.
        TRY_ASSIGN(auto update, conn.prepare("UPDATE chats SET last_seq=last_seq+?2 WHERE id=?1 RETURNING last_seq"));
        update.bind(1, chat_id).bind(2, static_cast<std::int64_t>(rows.size()));
        TRY(update.step_row());
        std::int64_t last = update.int64(0);
        TRY(update.run());
        const auto n = static_cast<std::int64_t>(rows.size());
        for (std::int64_t i = 0; i < n; ++i) {
            const auto& row = rows[static_cast<std::size_t>(i)];
            TRY_ASSIGN(auto insert,
                conn.cached(
                    "INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) VALUES (?1, ?2, "
                    "?3, ?4, ?5, ?5, ?6)"));
            insert.bind(1, chat_id).bind(2, last - n + 1 + i).bind(3, row.kind).bind(4, row.status);
            insert.bind(5, row.created_at).bind(6, row.body);
            TRY(insert.run());
            TRY(mark_row_text(conn, chat_id, last - n + 1 + i));
        }
        return {};
    });
    if (!written) {
        // A chat deleted between batches shows up as a missing row or as a foreign key failure;
        // both become the one code "removed".
        const auto& e = written.error();
        if (e.code == "not_found" || e.message.find("FOREIGN KEY") != std::string::npos)
            return fail("removed", "The chat was removed while it was being imported");
        return fail(e);
    }
    return {};
}

Result<ImportedChat> write_imported_chat(
    Hub& hub, const ChatToWrite& entry, const CancelFlag& cancel, const ImportProgressFn& progress)
{
    const auto& s = entry.session;
    JournalProgress reading = [&](std::uint64_t done, std::uint64_t total) {
        if (progress)
            progress(0.4 * static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1)));
    };
    TRY_ASSIGN(auto index, read_journal(entry.journal, s.id, reading));
    if (cancel && cancel->load())
        return fail("cancelled", "The import was cancelled");

    ImportedChat result;
    RowPlan plan = plan_imported_rows(index);
    if (plan.summary_moved)
        result.notes.push_back("An edit in Vindo Agent replayed a summary between earlier messages; the summary now "
                               "leads the context.");

    auto run_state = read_run_state(index, entry.journal);
    std::string draft = entry.draft;
    // Done before insert_chat, because the draft is one of the columns it writes. Texts under
    // steering come before those under queue, and blank ones are skipped. Draft a with queued b
    // and c becomes a, b and c with an empty line between them; a blank draft gets no separator
    // before the first text.
    if (run_state) {
        std::vector<std::string> queued;
        for (const char* key : { "steering", "queue" }) {
            auto it = run_state->find(key);
            if (it == run_state->end() || !it->is_array())
                continue;
            for (const auto& item : *it) {
                if (!item.is_object())
                    continue;
                auto text = item.find("text");
                if (text != item.end() && text->is_string() && !is_blank(text->get<std::string>()))
                    queued.emplace_back(trim_unicode_space(text->get<std::string>()));
            }
        }
        if (!queued.empty()) {
            result.notes.push_back(
                plural(queued.size(), "queued message", "queued messages") + " moved to the message box.");
            for (const auto& text : queued) {
                if (!is_blank(draft))
                    draft += "\n\n";
                draft += text;
            }
        }
    }

    const std::int64_t created = creation_time(s);
    TRY_ASSIGN(auto chat_id, insert_chat(hub, entry, draft, created));

    auto filled = fill_chat(hub, chat_id, entry, index, std::move(plan), created, run_state, cancel, progress);
    if (!filled) {
        delete_chat(hub, chat_id);
        return fail(std::move(filled).error());
    }
    if (filled->context_notes > 0)
        result.notes.push_back("Notes Vindo Agent sent its model about a side chat's tools were left out.");
    if (filled->tool_images > 0)
        result.notes.push_back(
            plural(filled->tool_images, "image", "images") + " in tool results came along as a note only.");

    // Both values are in the unit of sidebar_order, and only one above 999 leaves at least 1 after
    // the division. Otherwise the latest time among the rows is used.
    std::int64_t newest = std::max(s.sidebar_order.value_or(0), s.last_activity_at.value_or(0));
    std::int64_t activity = newest > 999 ? newest / 1000 : filled->latest;
    if (activity < 1)
        activity = created;
    // Runs after the last row is in, so that read_seq takes the final last_seq and the imported
    // rows do not count as unread.
    TRY(with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(auto st,
            conn.prepare(
                "UPDATE chats SET status='idle', read_seq=last_seq, activity_at=?2, updated_at=?2 WHERE id=?1"));
        st.bind(1, chat_id).bind(2, activity);
        return st.run();
    }));
    TRY_ASSIGN(result.chat, get_chat(hub, chat_id));
    result.rows = filled->rows;
    return result;
}

} // namespace vindo::import
