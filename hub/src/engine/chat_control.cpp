/*
 * Carries out the owner's actions on a chat: sending a message, stopping, resuming and condensing.
 * Each action checks the chat first, then takes that chat's ChatLock, and either signals the run
 * found in the engine's table of runs or spawns a new one. The runs_mutex guards that table and is
 * taken after the ChatLock, for short stretches without storage writes of this code inside them.
 * No action holds the locks of two chats at once; resuming releases the root's before it takes a
 * sub-agent's.
 */
#include "engine/chat_control.hpp"

#include "engine/accounting.hpp"
#include "engine/chat_events.hpp"
#include "engine/live_rows.hpp"
#include "engine/mailbox.hpp"
#include "engine/outside_engines.hpp"
#include "engine/registry.hpp"
#include "engine/run.hpp"
#include "engine/run_mail.hpp"
#include "engine/storage_retry.hpp"
#include "store/chat_status.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo {

namespace {

ApiError shutting_down()
{
    return ApiError { "internal", "The service is shutting down" };
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead)
{
    // The tests go from the highest lead byte down. 0xF8 and above fail the first one and get 1
    // from the second, and continuation bytes (0x80 to 0xBF) fall through to 1, so a caller moves
    // forward by at least one byte on malformed text.
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

// The caller must make sure that i + len lies within the text; continuation bytes are masked, not
// checked. For E3 80 80 with length 3 the parts are 3 << 12, 0 and 0, which gives U+3000, the
// ideographic space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
    case 2:
        return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
        return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
        return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6)
            | (b(3) & 0x3F);
    default:
        return b(0);
    }
}

// Scans forward, since characters vary in length, and remembers where the last non-space character
// ended. For "hi \n" keep becomes 1, then 2, and stays 2 over the space and the line break, so
// "hi" is left. Text of white space alone gives an empty string.
std::string trim_end_white_space(std::string_view text)
{
    std::size_t keep = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_length(static_cast<unsigned char>(text[i]));
        // A sequence cut off by the end of the text is taken as a single byte, which keeps
        // decode_at from reading past the end.
        if (i + len > text.size())
            len = 1;
        if (!is_unicode_space(decode_at(text, i, len)))
            keep = i + len;
        i += len;
    }
    return std::string(text.substr(0, keep));
}

// A task name "tests" gives "/root/tests"; a chat with no name or an empty one gives "/root".
std::string agent_path(const Chat& chat)
{
    return chat.task_name && !chat.task_name->empty() ? "/root/" + *chat.task_name : "/root";
}

} // namespace

// Builds the stored form of an owner's message. "images" is present even when the input is no
// array, as an empty list, whereas "skills" and the fresh "turn" id appear only when at least one
// skill was chosen.
json user_row_body(const std::string& text, const json& images, const json& skills)
{
    json body { { "text", trim_end_white_space(text) }, { "images", images.is_array() ? images : json::array() } };
    if (skills.is_array() && !skills.empty()) {
        body["skills"] = skills;
        body["turn"] = new_id();
    }
    return body;
}

// Takes the first line, cut to 80 code points rather than 80 bytes so that no character is split:
// a line of 100 two-byte letters becomes 80 letters in 160 bytes. Text that starts with a line
// break gives an empty title.
std::string placeholder_title(const std::string& text)
{
    std::string_view line = text;
    if (auto nl = line.find('\n'); nl != std::string_view::npos)
        line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::size_t chars = 0, i = 0;
    while (i < line.size() && chars < 80) {
        std::size_t len = utf8_length(static_cast<unsigned char>(line[i]));
        // The minimum stops a truncated last sequence from carrying the index beyond the line.
        i = std::min(line.size(), i + len);
        ++chars;
    }
    return std::string(line.substr(0, i));
}

// Delivers a message in one of three ways: as mail to a run that is already going, as a row
// committed together with the status "running", or as a row followed by a separate run start. The
// reply's "queued" is true only for the first, and the other two return the new row.
Result<json> send_chat_message(const std::shared_ptr<Engine>& engine, const std::string& chat_id,
    const std::string& text, const json& images, const json& skills, bool steer,
    const std::optional<std::string>& owner_text)
{
    auto hub = engine->hub.lock();
    if (!hub)
        return fail(shutting_down());
    const bool has_images = images.is_array() && !images.empty();
    const bool has_skills = skills.is_array() && !skills.empty();
    if (is_blank(text) && !has_images && !has_skills)
        return fail("invalid", "The message is empty");
    TRY_ASSIGN(Chat chat, get_chat(*hub, chat_id));
    if (chat.status == "importing")
        return fail("importing", "This chat is still being imported");
    if (chat.engine == "vindo" && !chat.connection_id)
        return fail("no_connection", "Choose a connection for this chat first");
    // For other engines the driver decides about images. An engine without a driver, or a driver
    // without that check, is refused here, before anything is written.
    if (has_images && chat.engine != "vindo") {
        auto driver = engine::outside_engine_for(*engine, chat.engine);
        if (!driver || !driver->accepts_images)
            return fail("acp_capabilities", "Could not verify whether this ACP agent accepts images");
        TRY(driver->accepts_images(*hub, chat));
    }
    // The note goes to the top of the tree: for an agent directly under the root that is its
    // parent, for an agent one level deeper it is the parent's parent.
    if (chat.parent_id) {
        TRY_ASSIGN(Chat parent, get_chat(*hub, *chat.parent_id));
        // The root learns what the owner told one of its agents; the note does not wake it. The
        // agent's name is the agent's own word, not the owner's.
        TRY(engine::send_agent_mail(*hub, engine, parent.parent_id ? *parent.parent_id : parent.id, "owner", "owner",
            parent, engine::mail_type::kOwnerNote, "The owner told " + agent_path(chat) + " directly:\n" + text,
            std::nullopt, owner_text.value_or(text)));
    }

    json body = user_row_body(text, images, skills);
    if (owner_text)
        body["ownerText"] = *owner_text;

    // The chat's own lock, not the registry's, is held across the writes: another chat's message
    // or run end does not wait for this one's commit.
    ChatLock chat_lock(*engine, chat_id);
    // A new message lifts the hold that stopping a root chat puts on it.
    TRY(set_chats_held(*engine, chat_id, false));
    // The shared pointer is copied out under the mutex, so the signal stays alive after the unlock
    // even if the run leaves the table meanwhile.
    StopSignalPtr running;
    {
        std::lock_guard lock(engine->runs_mutex);
        if (auto it = engine->runs.find(chat_id); it != engine->runs.end())
            running = it->second;
    }
    if (running) {
        // The conditional covers the whole "or": steering, or a chat that was waiting, gives
        // INPUT, and anything else FOLLOWUP.
        const std::string type = steer || chat.status == "waiting" ? "INPUT" : "FOLLOWUP";
        // The mail is stored before the flag is raised and the waiter woken, so a run that reacts
        // to either can already find the message.
        TRY(engine::queue_owner_mail(*hub, chat_id, body, type));
        running->input_queued.store(true);
        // Under the chat's lock, as the run's release is: either the release sees this or the
        // message found no run.
        if (running->ending.load())
            running->input_after_end.store(true);
        wake_chat_waiter(*engine, chat_id);
        TRY(run_mail::publish_queue_changed(*hub, chat_id));
        return json { { "queued", true } };
    }

    // A titled root chat's message and the run's "running" are one commit, told in the order the
    // run would tell them; a sub-agent's run start and a first message's title keep their own.
    if (!chat.parent_id && !chat.title.empty()) {
        // Whether mail waits is asked here, where the writer has the pages at hand, rather than by
        // the run's first safe point.
        KnownMail mail { true, hub->mail_epoch.load() };
        // Runs inside the writing transaction. A failed query counts as mail waiting, so an error
        // cannot hide a message from the run. The epoch was loaded before this query and therefore
        // cannot be newer than the answer.
        auto ask_mail = [&](DbConn& tx) {
            auto any = engine::query_undelivered_mail(tx, chat_id);
            mail.any = !any || *any;
        };
        TRY_ASSIGN(
            AppendedRow appended, append_row_set_status(*hub, chat_id, "user", "done", body, "running", ask_mail));
        publish_row_event(*hub, "row.added", appended.row);
        publish_chat_updated(*hub, appended.chat);
        // The chat is moved out only after its event was published; the row beside it is untouched
        // and still serves the reply.
        auto told = std::make_shared<const Chat>(std::move(appended.chat));
        bool started = false;
        {
            std::lock_guard lock(engine->runs_mutex);
            started
                = spawn_chat_run(engine, chat_id, RunStart { RunStartKind::Message, {}, true, std::move(told), mail });
        }
        // The status "running" is already committed, so without a run it must go back to the one
        // read at the start, or the chat would appear to work forever.
        if (!started)
            set_chat_status(*hub, chat_id, chat.status);
        return json { { "queued", false }, { "row", serialize_row(appended.row) } };
    }
    TRY_ASSIGN(Row row, append_row(*hub->db, chat_id, "user", "done", body));
    publish_row_event(*hub, "row.added", row);
    // The title comes from the trimmed text in the body. A failure to set it does not fail the
    // send, because the row is already stored.
    if (chat.title.empty()) {
        auto titled = set_placeholder_title(*hub, chat_id, placeholder_title(body["text"].get<std::string>()));
        if (titled && *titled)
            publish_chat_updated(*hub, **titled);
    }
    std::lock_guard lock(engine->runs_mutex);
    spawn_chat_run(engine, chat_id, RunStart { RunStartKind::Message, {} });
    return json { { "queued", false }, { "row", serialize_row(row) } };
}

// Stops the chat's run and, for a root, the runs of its sub-agents too. Returns false, leaving the
// hold unchanged, when none of them is running. Returning true means the signals were raised, not
// that the runs have ended.
Result<bool> stop_chat(const std::shared_ptr<Engine>& engine, const std::string& chat_id)
{
    auto hub = engine->hub.lock();
    if (!hub)
        return fail(shutting_down());
    TRY_ASSIGN(Chat chat, get_chat(*hub, chat_id));

    const bool root = !chat.parent_id;
    std::vector<Chat> subs;
    if (root) {
        TRY_ASSIGN(subs, list_sub_agents(*hub, chat_id));
    }
    ChatLock chat_lock(*engine, chat_id);
    std::vector<StopSignalPtr> signals;
    {
        // Finding the signals and raising them happen under one lock, so no run can enter or leave
        // the table in between.
        std::lock_guard lock(engine->runs_mutex);
        for (const Chat& sub : subs)
            if (auto it = engine->runs.find(sub.id); it != engine->runs.end())
                signals.push_back(it->second);
        if (auto it = engine->runs.find(chat_id); it != engine->runs.end())
            signals.push_back(it->second);
        if (signals.empty())
            return false;
        // The stop takes effect whatever the storage does: a full disk must not keep a chat working.
        // A held set the disk refuses is held in memory and saved by the run's end.
        for (auto& s : signals)
            raise_stop(*s);
    }
    // Only a root is put on hold. A storage failure is tolerated here because the stop signals are
    // already raised; other errors are returned.
    if (root) {
        auto held = set_chats_held(*engine, chat_id, true);
        if (!held && !engine::is_storage_failure(held.error()))
            return fail(held.error());
    }
    return true;
}

// Continues a paused tree in two phases. Under the chat's lock it picks the sub-agents worth
// continuing, clears the hold and starts the chat's own unfinished run; after releasing that lock
// it starts each picked sub-agent under its own.
Result<json> resume_chat(const std::shared_ptr<Engine>& engine, const std::string& chat_id)
{
    auto hub = engine->hub.lock();
    if (!hub)
        return fail(shutting_down());
    TRY_ASSIGN(Chat chat, get_chat(*hub, chat_id));
    if (chat.engine == "vindo" && !chat.connection_id)
        return fail("no_connection", "Choose a connection for this chat first");
    const engine::FamilySpend family = engine::family_spend(*hub, chat);
    // Reaching the limit is enough to refuse: with a limit of 5000000 micros, 4000000 spent plus
    // 1000000 estimated is blocked. Without a limit the check is skipped.
    if (family.limit_micros && family.spend + family.estimated >= *family.limit_micros)
        return fail("cost_limit",
            "This chat has spent " + engine::format_estimated_spend(family) + " of the "
                + engine::format_dollars(*family.limit_micros) + " cost limit. Raise the limit above the spend first.");

    std::vector<std::string> kept;
    bool own_started = false;
    {
        ChatLock chat_lock(*engine, chat_id);
        if (is_chat_registered(*engine, chat_id))
            return fail("busy", "The chat is already working");
        TRY_ASSIGN(bool cont, needs_continuation(*hub, chat_id));
        if (!chat.parent_id) {
            TRY_ASSIGN(std::vector<Chat> subs, list_sub_agents(*hub, chat_id));
            for (const Chat& sub : subs) {
                if (sub.status != "paused")
                    continue;
                // A paused sub-agent is picked if its work is unfinished or if mail that should
                // wake it is waiting; otherwise it stays paused.
                TRY_ASSIGN(bool unfinished, needs_continuation(*hub, sub.id));
                if (!unfinished && !engine::has_wake_mail(*engine, sub.id))
                    continue;
                // The sub-agent is about to go on, so its undelivered report of having been
                // stopped or having hit the limit is withdrawn before the recipient reads it as
                // the final answer. Delivered mail and reports with another status remain.
                TRY(with_writer(*hub->db, [&](DbConn& conn) -> Result<void> {
                    TRY_ASSIGN(Statement stmt,
                        conn.cached("DELETE FROM mail WHERE recipient=?1 AND sender=?2 AND type='FINAL_ANSWER' AND "
                                    "delivered_at IS NULL AND json_extract(body, '$.status') IN ('stopped','limit')"));
                    stmt.bind(1, chat_id).bind(2, sub.id);
                    return stmt.run();
                }));
                kept.push_back(sub.id);
            }
        }
        TRY(set_chats_held(*engine, chat_id, false));
        TRY(update_chat_status(*hub, chat_id, "idle"));
        // The chat is read again so that the event carries the new status instead of the copy
        // loaded before the change. If the read fails, only the event is dropped.
        if (auto fresh = get_chat(*hub, chat_id))
            publish_chat_updated(*hub, *fresh);
        if (cont) {
            std::lock_guard lock(engine->runs_mutex);
            own_started = spawn_chat_run(engine, chat_id, RunStart { RunStartKind::Continue, {} });
        }
    }

    json continued = json::array();
    for (const auto& id : kept) {
        ChatLock chat_lock(*engine, id);
        std::lock_guard lock(engine->runs_mutex);
        // An id is listed only when its run really started; a refused start is passed over.
        if (spawn_chat_run(engine, id, RunStart { RunStartKind::Continue, {} }))
            continued.push_back(id);
    }
    // With no run of its own started, the chat can still be started by waiting mail. The error
    // comes only when there is no such mail and no sub-agent was continued either.
    if (!own_started) {
        if (engine::has_wake_mail(*engine, chat_id)) {
            if (start_chat_run(engine, chat_id))
                continued.push_back(chat_id);
        } else if (continued.empty()) {
            return fail("nothing_to_continue", "The last reply is finished; send a message instead");
        }
    } else {
        continued.push_back(chat_id);
    }
    return json { { "continued", std::move(continued) } };
}

// Starts a run that only condenses the chat, for chats of the "vindo" engine with a connection.
// The chat is read under its lock, so the status handed to the run is not taken from before a
// competing action that held the same lock.
Result<json> compact_chat_now(const std::shared_ptr<Engine>& engine, const std::string& chat_id)
{
    auto hub = engine->hub.lock();
    if (!hub)
        return fail(shutting_down());
    ChatLock chat_lock(*engine, chat_id);
    TRY_ASSIGN(Chat chat, get_chat(*hub, chat_id));
    if (chat.engine != "vindo")
        return fail("invalid", "ACP agents manage their own context");
    if (!chat.connection_id)
        return fail("no_connection", "Choose a connection for this chat first");
    std::lock_guard lock(engine->runs_mutex);
    // There is no separate busy check: a refused spawn is itself the answer, decided under the
    // runs_mutex.
    if (!spawn_chat_run(engine, chat_id, RunStart { RunStartKind::Compact, chat.status }))
        return fail("busy", "The chat is working; condense it when it is done");
    return json { { "started", true } };
}

} // namespace vindo
