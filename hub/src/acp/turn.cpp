/*
 * Runs a chat's turn against an ACP agent, from collecting the user's input to storing the reply.
 * acp_chat_turn takes or prepares the session under the chat's lock, hands it to run_acp_turn, and
 * afterwards offers it to keep_acp_session for reuse. run_acp_turn sends one prompt per pass and
 * loops while the user has queued more input; await_prompt_answer reads the agent's messages until
 * the answer, a stop or a failure. Progress through the input is a stored mark, the sequence
 * number of the last user row sent, which moves only after a prompt has gone out.
 */
#include "acp/turn.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "acp/images.hpp"
#include "acp/permissions.hpp"
#include "acp/session.hpp"
#include "engine/live_rows.hpp"
#include "engine/mailbox.hpp"
#include "engine/run.hpp"
#include "engine/storage_retry.hpp"
#include "memory/attachment.hpp"
#include "skills/skills.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "store/rows.hpp"

namespace vindo::acp {

namespace {

// Callers recognise a stop by the code "stopped", not by the text: acp_chat_turn turns it into a
// Stopped outcome and keep_acp_session may still keep the session.
const ApiError kStopped { "stopped", "The ACP turn stopped" };

std::optional<std::int64_t> int64_value(const json& v)
{
    // Unsigned values are tested first because is_number_integer is true for them too. One above
    // INT64_MAX, such as 9223372036854775808, gives none instead of wrapping to a negative number.
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
            ? std::optional<std::int64_t>(static_cast<std::int64_t>(v.get<std::uint64_t>()))
            : std::nullopt;
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    return std::nullopt;
}

// True only when `params` is an object naming this session, so callers may index
// `message["params"]` afterwards without checking it again.
bool session_matches(const json& message, const std::string& session_id)
{
    auto params = message.find("params");
    if (params == message.end() || !params->is_object())
        return false;
    auto id = params->find("sessionId");
    return id != params->end() && id->is_string() && id->get_ref<const std::string&>() == session_id;
}

json cancelled_answer(const json& rpc_id)
{
    // Carries the request's own id back unchanged, since JSON-RPC pairs an answer with its request
    // by id.
    return json { { "id", rpc_id }, { "jsonrpc", "2.0" },
        { "result", { { "outcome", { { "outcome", "cancelled" } } } } } };
}

// Takes the next inbound entry into `slot`; false when the queue ended or the wait was cut short,
// so an entry is never lost when another branch of a race wins.
awaitable<bool> next_entry(std::shared_ptr<InboundQueue> queue, std::shared_ptr<std::optional<Result<json>>> slot)
{
    auto entry = co_await queue->receive();
    if (!entry)
        co_return false;
    *slot = std::move(*entry);
    co_return true;
}

// Gives the permit back on every way out of the scope, including the early returns inside the
// CO_TRY macros. Create it only after a successful acquire, and declare it after the pointer that
// keeps the lock alive.
struct Release {
    Permits& lock;
    ~Release() { lock.release(); }
};

// Waits for the answer to the prompt request `id` (step 4 of a prompt).
awaitable<Result<json>> await_prompt_answer(std::shared_ptr<Hub> hub, std::string chat_id,
    std::shared_ptr<AcpSession> session, std::shared_ptr<AcpRowWriter> writer, StopSignalPtr stop, std::uint64_t id)
{
    const AcpConnectionPtr connection = session->connection;
    // Shared with the racing receive and kept across passes. If an entry arrives just as the stop
    // or the timer wins, it stays here and the next pass handles it without waiting.
    auto slot = std::make_shared<std::optional<Result<json>>>();
    bool stopped = false;
    SteadyTime deadline {};
    for (;;) {
        bool ended = false; // the queue ended: the agent is gone
        if (!*slot) {
            if (!stopped && !stop->is_stopped()) {
                // Text that came stays unstored no longer than about a second, even when the agent
                // sends nothing more for a while.
                if (const auto save_at = next_acp_save(*writer)) {
                    auto waiting = race(wait_for_stop(stop), next_entry(connection->inbound, slot),
                        writer->clock->sleep_until(*save_at));
                    auto won = co_await std::move(waiting);
                    // Index 1 is the receive branch, and false from it means the queue ended. A
                    // win by the stop or the timer says nothing about the agent, so `ended` stays
                    // false.
                    ended = won.index() == 1 && !std::get<1>(won);
                    if (won.index() == 2)
                        save_acp_text(*writer);
                } else {
                    auto waiting = race(wait_for_stop(stop), next_entry(connection->inbound, slot));
                    auto won = co_await std::move(waiting);
                    ended = won.index() == 1 && !std::get<1>(won);
                }
            } else if (stopped && std::chrono::steady_clock::now() < deadline) {
                auto waiting = race(sleep_until(deadline), next_entry(connection->inbound, slot));
                auto won = co_await std::move(waiting);
                ended = won.index() == 1 && !std::get<1>(won);
            }
        }
        // The stop first, then its deadline, then what the agent sent.
        if (!stopped && stop->is_stopped()) {
            // Runs once per prompt. Waiting permission requests are settled before the agent is
            // told to cancel, and the loop then goes on reading so that the agent's final answer
            // can still be received.
            stopped = true;
            deadline = std::chrono::steady_clock::now() + kCancelGrace;
            auto cancelling = cancel_pending_permissions(hub, chat_id);
            co_await std::move(cancelling);
            json cancel { { "jsonrpc", "2.0" }, { "method", "session/cancel" },
                { "params", { { "sessionId", session->session_id } } } };
            auto sending = send_to_agent(connection->input, std::move(cancel));
            // If the cancel cannot be sent, no answer is worth waiting for, so the turn ends as
            // stopped without the grace period.
            if (!co_await std::move(sending))
                co_return fail(kStopped);
            continue;
        }
        // Checked before the slot, so an agent that keeps sending updates cannot stretch the grace
        // period.
        if (stopped && std::chrono::steady_clock::now() >= deadline)
            co_return fail(kStopped);
        // An empty slot with the queue still open means that the stop or a timer woke the loop, so
        // it goes round again.
        if (!*slot) {
            if (!ended)
                continue;
            // Passing no message yields the error for an agent that is gone. After a stop the user
            // sees the stop instead, as the agent's exit is then no news.
            auto closed = check_agent_message(std::nullopt);
            co_return fail(stopped ? kStopped : closed.error());
        }
        auto entry = std::move(**slot);
        // Emptied at once; a full slot would make the next pass skip its wait and handle the
        // moved-out entry again.
        slot->reset();
        auto checked = check_agent_message(std::move(entry));
        if (!checked)
            co_return fail(stopped ? kStopped : checked.error());
        json message = std::move(*checked);
        if (auto answer = agent_response_result(message, id)) {
            // Tells keep_acp_session that the agent settled the cancelled prompt, which makes the
            // session fit for another turn. The result is still reported as stopped, whatever the
            // agent answered.
            session->answered_after_stop = stopped;
            if (stopped)
                co_return fail(kStopped);
            co_return check_stop_reason(*answer);
        }
        const bool has_id = message.contains("id");
        const std::string method = message.contains("method") && message["method"].is_string()
            ? message["method"].get<std::string>()
            : std::string();
        // Updates are notifications, so one with an id is not accepted here. Updates are still
        // applied after a stop, so text sent during the grace period reaches the reply row.
        if (method == "session/update" && !has_id && session_matches(message, session->session_id)) {
            // Usage is looked for both at the top level of the message and inside its `params`.
            read_acp_usage(*writer, message);
            read_acp_usage(*writer, message["params"]);
            const json& params = message["params"];
            CO_TRY(apply_acp_update(*writer, params.contains("update") ? params["update"] : json()));
            continue;
        }
        if (method == "session/request_permission" && has_id && session_matches(message, session->session_id)) {
            // Nobody should be asked about a turn that is being stopped, but the agent may be
            // blocked on this request, so it gets a cancelled outcome at once.
            if (stopped) {
                auto answering = send_to_agent(connection->input, cancelled_answer(message["id"]));
                CO_TRY(co_await std::move(answering));
                continue;
            }
            // Not awaited, so the loop goes on reading updates and can still notice a stop while
            // the request is open.
            CO_TRY(answer_permission_request(hub, chat_id, connection->input, session->secrets, *writer, message));
            continue;
        }
        // Whatever is left ends up here, including unknown methods and messages for another
        // session.
        auto refusing = refuse_agent_request(connection, std::move(message));
        CO_TRY(co_await std::move(refusing));
    }
}

} // namespace

std::string input_setting_key(const std::string& chat_id)
{
    return "acp.input:" + chat_id;
}

Result<std::vector<InputRow>> pending_acp_input(Hub& hub, const std::string& chat_id)
{
    // The mark is the last row already sent. With a mark of 40 and user rows 38, 41 and 45, the
    // result is 41 and 45; with no mark, or one that is not an integer, every user row counts as
    // pending.
    TRY_ASSIGN(auto mark, get_setting(hub, input_setting_key(chat_id)));
    std::int64_t after = 0;
    if (mark)
        after = int64_value(*mark).value_or(0);
    using Raw = std::vector<std::pair<std::int64_t, std::string>>;
    TRY_ASSIGN(Raw raw, with_reader(*hub.db, [&](DbConn& conn) -> Result<Raw> {
        TRY_ASSIGN(auto stmt,
            conn.cached("SELECT seq, body FROM rows WHERE chat_id=?1 AND kind='user' AND seq>?2 ORDER BY seq"));
        stmt.bind(1, chat_id).bind(2, after);
        Raw out;
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row)
                break;
            out.emplace_back(stmt.int64(0), stmt.text(1));
        }
        return out;
    }));
    // Bodies are parsed after the reader has been given back. One body that does not parse fails
    // the whole call, so input is never skipped silently.
    std::vector<InputRow> rows;
    for (auto& [seq, text] : raw) {
        TRY_ASSIGN(auto body, parse_json(text));
        rows.push_back(InputRow { seq, std::move(body) });
    }
    return rows;
}

Result<std::vector<InputRow>> failed_acp_input(Hub& hub, const std::string& chat_id)
{
    using Last = std::optional<std::pair<std::string, std::string>>;
    TRY_ASSIGN(Last last, with_reader(*hub.db, [&](DbConn& conn) -> Result<Last> {
        // Notices are passed over because one may have been added after the failed reply, which
        // would hide it.
        TRY_ASSIGN(auto stmt,
            conn.cached("SELECT status, body FROM rows WHERE chat_id=?1 AND kind!='notice' ORDER BY seq DESC LIMIT 1"));
        stmt.bind(1, chat_id);
        TRY_ASSIGN(bool row, stmt.step());
        if (!row)
            return Last {};
        return Last { std::pair { stmt.text(0), stmt.text(1) } };
    }));
    std::vector<InputRow> rows;
    // Only a chat whose latest row is an error has input to send again; otherwise the list is
    // empty, which is not a failure.
    if (!last || last->first != "error")
        return rows;
    TRY_ASSIGN(auto body, parse_json(last->second));
    auto seqs = body.is_object() ? body.find("acpInputSeqs") : body.end();
    if (!body.is_object() || seqs == body.end() || !seqs->is_array())
        return rows;
    for (const auto& s : *seqs) {
        // Entries that are not integers are skipped, but a row that cannot be read fails the call.
        auto seq = int64_value(s);
        if (!seq)
            continue;
        TRY_ASSIGN(auto row, get_row(*hub.db, chat_id, *seq));
        rows.push_back(InputRow { *seq, std::move(row.body) });
    }
    return rows;
}

Result<json> acp_prompt_blocks(const std::vector<InputRow>& rows, bool images_accepted)
{
    json blocks = json::array();
    // Reached when a chat is continued with nothing to resend; run_acp_turn returns earlier when a
    // normal turn has no input. The agent gets a short text instead of an empty prompt.
    if (rows.empty()) {
        blocks.push_back(json { { "text", "Continue" }, { "type", "text" } });
        return blocks;
    }
    for (const auto& row : rows) {
        const json& body = row.body;
        std::string text = attachment_text_for_agent(body);
        const json skills = body.is_object() && body.contains("skills") ? body["skills"] : json();
        const std::string turn = body.is_object() && body.contains("turn") && body["turn"].is_string()
            ? body["turn"].get<std::string>()
            : "";
        // Each row gives one text block followed by its images, so pictures stay next to the
        // message they belong to.
        blocks.push_back(json { { "text", skill_selection_text(text, skills, turn) }, { "type", "text" } });
        const json* images = body.is_object() && body.contains("images") ? &body["images"] : nullptr;
        if (!images || !images->is_array() || images->empty())
            continue;
        // Fails the whole prompt instead of dropping the pictures, since the agent would otherwise
        // answer without knowing about them.
        if (!images_accepted)
            return fail("invalid", "This ACP agent does not accept images");
        for (const auto& image : *images) {
            std::string url = image.is_object() && image.contains("dataUrl") && image["dataUrl"].is_string()
                ? image["dataUrl"].get<std::string>()
                : std::string();
            auto comma = url.find(',');
            // The shortest accepted prefix is "data:" plus ";base64", 5 + 7 = 12 characters, so a
            // smaller comma position would make the subtractions wrap. For
            // "data:image/png;base64,AAAA" the comma is at 21: the type is the 9 characters from
            // 5, "image/png", and the data starts at 22.
            if (comma == std::string::npos || comma < 12 || !url.starts_with("data:")
                || url.compare(comma - 7, 7, ";base64") != 0)
                return fail("invalid", "Invalid image");
            blocks.push_back(json {
                { "data", url.substr(comma + 1) }, { "mimeType", url.substr(5, comma - 12) }, { "type", "image" } });
        }
    }
    return blocks;
}

Result<json> check_stop_reason(const Result<json>& answer)
{
    if (!answer)
        return fail(answer.error());
    const json& a = *answer;
    if (a.is_object()) {
        auto reason = a.find("stopReason");
        if (reason != a.end() && reason->is_string()) {
            const auto& r = reason->get_ref<const std::string&>();
            // "cancelled" is valid here, and run_acp_turn later turns it into a stop. A successful
            // return guarantees a string `stopReason`, which that caller reads without checking.
            if (r == "end_turn" || r == "max_tokens" || r == "max_turn_requests" || r == "refusal" || r == "cancelled")
                return a;
        }
    }
    return fail("acp_protocol", "The ACP prompt response has no stop reason");
}

awaitable<Result<bool>> run_acp_turn(std::shared_ptr<Hub> hub, std::string chat_id, std::shared_ptr<AcpSession> session,
    std::shared_ptr<AcpRowWriter> writer, StopSignalPtr stop, bool continuing, std::shared_ptr<bool> error_in_row)
{
    for (;;) {
        // Collect the prompt.
        if (stop->is_stopped())
            co_return fail(kStopped);
        CO_TRY_ASSIGN(auto chat, get_chat(*hub, chat_id));
        CO_TRY_ASSIGN(bool limit, add_cost_limit_notice(*hub, chat));
        // True means that the cost limit ended the turn; false means that it completed.
        if (limit)
            co_return true;
        std::vector<InputRow> rows;
        if (continuing) {
            CO_TRY_ASSIGN(rows, failed_acp_input(*hub, chat_id));
        }
        CO_TRY_ASSIGN(auto pending, pending_acp_input(*hub, chat_id));
        // A row can be in both lists. If sending row 7 failed, the mark never moved, so row 7 is
        // still pending and is also listed by the failed reply. The set keeps it from being sent
        // twice.
        std::set<std::int64_t> carried;
        for (const auto& r : rows)
            carried.insert(r.seq);
        for (auto& r : pending)
            if (!carried.contains(r.seq))
                rows.push_back(std::move(r));
        if (rows.empty() && !continuing)
            co_return false;
        CO_TRY_ASSIGN(
            auto blocks, acp_prompt_blocks(rows, agent_accepts_images(session->connection->initialize_result)));

        // Send it, record what it carried, and wait for the answer.
        json params { { "prompt", std::move(blocks) }, { "sessionId", session->session_id } };
        auto sending = send_agent_request(session->connection, "session/prompt", std::move(params));
        auto sent = co_await std::move(sending);
        // Only the first prompt resends failed input; later passes carry what was newly delivered.
        continuing = false;
        // Cleared for each prompt, so a value left from an earlier turn of a reused session cannot
        // make this one look settled.
        session->answered_after_stop = false;
        Result<json> result = fail("internal", "The ACP prompt was not sent");
        if (!sent) {
            result = fail(sent.error());
        } else if (auto recorded
                   = rows.empty() ? Result<void> {} : put_setting(*hub, input_setting_key(chat_id), rows.back().seq);
                   !recorded) {
            result = fail(recorded.error());
        } else {
            auto waiting = await_prompt_answer(hub, chat_id, session, writer, stop, *sent);
            result = co_await std::move(waiting);
        }

        // The numbers go into the finished reply so that failed_acp_input can find the same input
        // if this prompt failed.
        std::vector<std::int64_t> seqs;
        for (const auto& r : rows)
            seqs.push_back(r.seq);
        // The agent's answer is kept: a finish the storage refuses (a full disk) is stored once
        // there is room. A stop meanwhile is told at once, as the engine's own replies do.
        auto finishing = engine::write_until_stored(
            *hub->engine, "the reply row of " + chat_id, [&] { return finish_acp_turn(*writer, result, seqs); },
            [&] { engine::settle_stopped_run(hub->engine, chat_id, *stop); });
        // The lambdas refer to locals of this coroutine, so it must stay suspended here until the
        // write is done.
        CO_TRY(co_await std::move(finishing));
        // The reply row is stored by now and shows the error. The flag tells acp_chat_turn to
        // report a Failed outcome instead of returning an error that needs its own notice.
        if (!result) {
            if (error_in_row)
                *error_in_row = true;
            co_return fail(result.error());
        }
        // A stop can arrive after the agent's normal answer, while the row is being written, so
        // the signal is checked as well as the reason.
        if ((*result)["stopReason"] == "cancelled" || stop->is_stopped())
            co_return fail(kStopped);

        // Input the user queued meanwhile becomes the next prompt: steering first.
        CO_TRY_ASSIGN(auto queued, engine::list_queued_input(*hub, chat_id));
        if (queued.empty())
            co_return false;
        // The limit is checked again before anything is delivered, so at the limit the queued
        // input stays in the queue.
        CO_TRY_ASSIGN(chat, get_chat(*hub, chat_id));
        CO_TRY_ASSIGN(limit, add_cost_limit_notice(*hub, chat));
        if (limit)
            co_return true;
        // Follow-ups are delivered only when no steering was waiting. The next pass picks up the
        // delivered rows through pending_acp_input and writes its reply with a fresh writer.
        CO_TRY_ASSIGN(auto delivered, engine::deliver_queued_input(*hub, chat_id, "steer"));
        if (delivered.empty()) {
            CO_TRY_ASSIGN(delivered, engine::deliver_queued_input(*hub, chat_id, "followup"));
            if (delivered.empty())
                co_return false;
        }
        *writer = acp_row_writer(hub, chat_id, session->secrets);
    }
}

awaitable<Result<TurnOutcome>> acp_chat_turn(
    std::shared_ptr<Hub> hub, std::string chat_id, RunStart start, StopSignalPtr stop)
{
    if (start.kind == RunStartKind::Compact)
        co_return fail("invalid", "ACP agents manage their own context");
    if (stop->is_stopped())
        co_return fail(kStopped);
    CO_TRY_ASSIGN(auto chat, get_chat(*hub, chat_id));
    CO_TRY_ASSIGN(bool limit, add_cost_limit_notice(*hub, chat));
    if (limit)
        co_return TurnOutcome { TurnOutcome::Kind::Limit, {} };
    const bool continuing = start.kind == RunStartKind::Continue;
    // Rows already waiting are sent first and the queue is left alone. Only with none pending is
    // queued input delivered, steering before follow-ups; a continued turn takes its input from
    // the failed reply instead.
    if (!continuing) {
        CO_TRY_ASSIGN(auto pending, pending_acp_input(*hub, chat_id));
        if (pending.empty()) {
            CO_TRY_ASSIGN(auto steer, engine::deliver_queued_input(*hub, chat_id, "steer"));
            if (steer.empty()) {
                CO_TRY(engine::deliver_queued_input(*hub, chat_id, "followup"));
            }
        }
    }

    // The session is prepared under the chat's lock, so two preparations of one chat never
    // overlap; the turn itself runs without it.
    auto& state = *hub->acp;
    std::shared_ptr<AcpSession> session;
    {
        auto chat_lock = acp_chat_lock(state, chat_id);
        if (!co_await chat_lock->acquire())
            co_return fail(kStopped);
        Release held { *chat_lock };
        // Read again because the wait for the lock may have been long and the engine or project
        // may have changed meanwhile.
        CO_TRY_ASSIGN(chat, get_chat(*hub, chat_id));
        // The agent's id is what follows the first four characters of the engine value, so this
        // code must only run for engines that carry such a prefix.
        CO_TRY_ASSIGN(auto agent, find_acp_agent(*hub, chat.engine.substr(4)));
        CO_TRY_ASSIGN(auto folder, acp_working_folder(*hub, chat));
        {
            std::lock_guard lock(state.sessions_m);
            if (auto it = state.sessions.find(chat_id); it != state.sessions.end()) {
                // Taken out of the table, so the turn is the holder while it runs and cleanup of
                // the table does not drop the session under it.
                session = std::move(it->second);
                state.sessions.erase(it);
            }
        }
        // A kept session is reused only if the agent's settings and the folder are unchanged and
        // its process still runs. Otherwise it is dropped here, before a new one is prepared.
        if (session
            && !(acp_agent_fingerprint(session->agent) == acp_agent_fingerprint(agent)
                && session->working_folder == folder && session->connection
                && agent_process_alive(*session->connection->process)))
            session.reset();
        if (!session) {
            auto preparing = ensure_acp_session(hub, chat, agent, folder, stop);
            CO_TRY_ASSIGN(session, co_await std::move(preparing));
        }
        // Marked as working while the chat's lock is still held, so whoever takes that lock next
        // already sees the turn.
        std::lock_guard lock(state.working_m);
        state.working_chats.insert(chat_id);
    }

    auto writer = std::make_shared<AcpRowWriter>(acp_row_writer(hub, chat_id, session->secrets));
    auto error_in_row = std::make_shared<bool>(false);
    auto running = run_acp_turn(hub, chat_id, session, writer, stop, continuing, error_in_row);
    Result<bool> result = co_await std::move(running);
    // Runs however the turn ended: an agent that crashed or failed can leave requests open, and an
    // answer to them would no longer reach a running prompt.
    auto cancelling = cancel_pending_permissions(hub, chat_id);
    co_await std::move(cancelling);
    {
        std::lock_guard lock(state.working_m);
        state.working_chats.erase(chat_id);
    }
    // Only success or the error matters to keep_acp_session, so a turn ended by the cost limit
    // counts as ended well and its session can be kept.
    Result<void> ended = result ? Result<void> {} : Result<void>(fail(result.error()));
    auto keeping = keep_acp_session(hub, chat_id, std::move(session), ended);
    co_await std::move(keeping);

    if (result)
        co_return TurnOutcome { *result ? TurnOutcome::Kind::Limit : TurnOutcome::Kind::Completed, {} };
    // A stop is a normal outcome, not an error, so it is sorted out before the failure cases.
    if (result.error().code == "stopped")
        co_return TurnOutcome { TurnOutcome::Kind::Stopped, {} };
    // The prompt's row already shows the error; a failure before any prompt needs its notice.
    if (*error_in_row)
        co_return TurnOutcome { TurnOutcome::Kind::Failed, result.error().message };
    co_return fail(result.error());
}

} // namespace vindo::acp
