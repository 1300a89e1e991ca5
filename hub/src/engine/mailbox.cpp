/*
 * Keeps messages for a chat as rows of the mail table until a turn takes them in, and then turns
 * them into conversation rows. Owner input becomes one user row per item, while all waiting agent
 * mail becomes a single row of kind "mail". On both paths delivered_at is null while a mail waits,
 * and the transaction that sets it also writes the row; "row.added" goes out after that commit.
 * Both senders raise the hub's mail_epoch once their insert has succeeded, which is what lets the
 * wake check skip the database while an earlier "no mail" answer still holds.
 */
#include "engine/mailbox.hpp"

#include "engine/chat_events.hpp"
#include "engine/registry.hpp"
#include "engine/run.hpp"
#include "store/context.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "util/fields.hpp"
#include "util/util.hpp"

namespace vindo::engine {

namespace {

// Sorted by id, as two items can share one created_at. list_queued_input reads the columns by
// position, so their order here must match its indexes 0 to 3.
constexpr std::string_view kListQueued = "SELECT id, type, body, created_at FROM mail WHERE recipient=?1 AND "
                                         "type IN ('INPUT','FOLLOWUP') AND delivered_at IS NULL ORDER BY id";

// A body that does not parse becomes null instead of an error, so one bad mail cannot fail a whole
// listing or delivery; text_or and member_or_null then supply the defaults.
json parse_or_null(const std::string& text)
{
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : json();
}

// Lives as long as the program, so that member_or_null can return a reference even when there is
// nothing to refer to.
const json kNoMember;

// The result points into obj or at kNoMember, so it must not outlive obj. A missing member, a
// stored null and an obj that is no object all look the same to the caller.
const json& member_or_null(const json& obj, const char* key)
{
    if (!obj.is_object())
        return kNoMember;
    auto it = obj.find(key);
    return it == obj.end() ? kNoMember : *it;
}

// The fallback also covers a member of another type: a number under "text" is not converted.
std::string text_or(const json& obj, const char* key, std::string fallback)
{
    const json& v = member_or_null(obj, key);
    return v.is_string() ? v.get<std::string>() : fallback;
}

// Every line break other than a line feed becomes one ("\r\n" as a pair); invalid UTF-8 passes.
std::string normalise_line_breaks(std::string_view in)
{
    std::string out;
    // Enough for the whole result, since no replacement is longer than what it replaces.
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
            // The pair is tested before the lone "\r" below; the other way round, "\r\n" would
            // give two line feeds and format_mail_text would indent an extra empty line.
            out += '\n';
            i += 2;
        } else if (c == 0x0B || c == 0x0C || c == '\r') {
            out += '\n';
            ++i;
        } else if (c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0x85) {
            // C2 85 is U+0085, the next line character.
            out += '\n';
            i += 2;
        } else if (c == 0xE2 && i + 2 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0x80
            && (static_cast<unsigned char>(in[i + 2]) == 0xA8 || static_cast<unsigned char>(in[i + 2]) == 0xA9)) {
            // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, the line and paragraph separators.
            out += '\n';
            i += 3;
        } else {
            // Copied byte by byte, so other multi-byte characters, and sequences cut off at the
            // end, come out unchanged.
            out += in[i];
            ++i;
        }
    }
    return out;
}

} // namespace

json queued_input_json(const QueuedInput& entry)
{
    return { { "id", entry.id }, { "mode", entry.mode }, { "body", entry.body }, { "createdAt", entry.created_at } };
}

json queued_input_json(const std::vector<QueuedInput>& queue)
{
    json out = json::array();
    for (const auto& entry : queue)
        out.push_back(queued_input_json(entry));
    return out;
}

// Fails before anything is written when the chat cannot be read. The type is stored as given; only
// INPUT and FOLLOWUP are found again by list_queued_input.
Result<void> queue_owner_mail(Hub& hub, const std::string& chat_id, const json& body, std::string_view type)
{
    TRY_ASSIGN(Chat chat, get_chat(hub, chat_id));
    // The parent serves as the family's root: a chat "b" with parent "a" stores root_id "a", and a
    // chat without a parent stores its own id.
    const std::string root_id = chat.parent_id.value_or(chat.id);
    const std::string text = dump_json(body);
    TRY(with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("INSERT INTO mail(root_id, sender, recipient, type, body, created_at) "
                        "VALUES (?1, 'owner', ?2, ?3, ?4, ?5)"));
        stmt.bind(1, root_id).bind(2, chat_id).bind(3, type).bind(4, text).bind(5, now_ms());
        return stmt.run();
    }));
    // Not reached when the insert fails, so the epoch moves only for mail that is really there.
    note_mail_added(hub);
    return {};
}

Result<std::vector<QueuedInput>> list_queued_input(Hub& hub, const std::string& chat_id)
{
    return with_reader(*hub.db, [&](DbConn& conn) -> Result<std::vector<QueuedInput>> {
        TRY_ASSIGN(Statement stmt, conn.cached(kListQueued));
        stmt.bind(1, chat_id);
        std::vector<QueuedInput> out;
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                return out;
            QueuedInput entry;
            entry.id = stmt.int64(0);
            // The query lets only two types through, so whatever is not FOLLOWUP here is INPUT.
            entry.mode = stmt.text(1) == mail_type::kFollowup ? "followup" : "steer";
            entry.body = parse_or_null(stmt.text(2));
            entry.created_at = stmt.int64(3);
            out.push_back(std::move(entry));
        }
    });
}

Result<bool> delete_queued_input(Hub& hub, const std::string& chat_id, std::int64_t id)
{
    // The recipient condition keeps an id that belongs to another chat from being removed, and the
    // delivered_at condition leaves alone an item that has already become a row.
    return with_writer(*hub.db, [&](DbConn& conn) -> Result<bool> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("DELETE FROM mail WHERE id=?1 AND recipient=?2 AND type IN ('INPUT','FOLLOWUP') "
                        "AND delivered_at IS NULL"));
        stmt.bind(1, id).bind(2, chat_id);
        TRY(stmt.run());
        // Zero when the id is unknown, belongs to another chat or was delivered in the meantime;
        // none of these is an error.
        return conn.changes() != 0;
    });
}

Result<void> publish_queue_changed(Hub& hub, const std::string& chat_id)
{
    // Read afresh, so the event carries the whole queue and not a difference. Call this after the
    // change is committed, or the event shows the old queue.
    TRY_ASSIGN(auto queue, list_queued_input(hub, chat_id));
    publish_event(*hub.bus, { chat_topic(chat_id) }, "queue.changed",
        json { { "chatId", chat_id }, { "queue", queued_input_json(queue) } });
    return {};
}

Result<std::vector<Row>> deliver_queued_input(Hub& hub, const std::string& chat_id, std::string_view mode)
{
    // This list is only a snapshot: an item may be withdrawn or delivered by someone else before
    // its transaction runs, which the guarded update below detects.
    TRY_ASSIGN(auto queue, list_queued_input(hub, chat_id));
    std::vector<Row> delivered;
    for (const auto& entry : queue) {
        if (entry.mode != mode)
            continue;
        // One transaction per item: the guard on delivered_at lets only one of two concurrent
        // deliveries write the row, and the writer is free between items.
        TRY_ASSIGN(std::optional<Row> row, with_transaction(*hub.db, [&](DbConn& tx) -> Result<std::optional<Row>> {
            {
                TRY_ASSIGN(
                    Statement stmt, tx.cached("UPDATE mail SET delivered_at=?2 WHERE id=?1 AND delivered_at IS NULL"));
                stmt.bind(1, entry.id).bind(2, now_ms());
                TRY(stmt.run());
            }
            // Read before insert_row, whose own insert would replace the count. Anything but 1
            // means the item was taken or withdrawn since the list was read, so no user row is
            // written for it.
            if (tx.changes() != 1)
                return std::optional<Row>();
            TRY_ASSIGN(Row written, insert_row(tx, chat_id, "user", "done", entry.body));
            return std::optional<Row>(std::move(written));
        }));
        if (!row)
            continue;
        // Published after the commit, so a subscriber that reads the row on this event can find
        // it.
        publish_row_event(hub, "row.added", *row);
        delivered.push_back(std::move(*row));
    }
    // One event for the batch, and none when every item was of the other mode or already gone.
    if (!delivered.empty())
        TRY(publish_queue_changed(hub, chat_id));
    return delivered;
}

Result<std::vector<std::string>> list_mail_recipients(DbConn& conn)
{
    TRY_ASSIGN(Statement stmt, conn.cached("SELECT DISTINCT recipient FROM mail WHERE delivered_at IS NULL"));
    std::vector<std::string> out;
    for (;;) {
        TRY_ASSIGN(bool has, stmt.step());
        if (!has)
            return out;
        out.push_back(stmt.text(0));
    }
}

Result<bool> query_mail_exists(DbConn& conn, std::string_view type_list, const std::string& chat_id)
{
    // The list is put into the text because a single bound parameter cannot stand for several
    // values. With kAgentInterruptTypes the condition ends in type IN ('INPUT').
    std::string sql = "SELECT EXISTS(SELECT 1 FROM mail WHERE recipient=?1 AND delivered_at IS NULL AND type IN (";
    sql += type_list;
    sql += "))";
    TRY_ASSIGN(Statement stmt, conn.cached(sql));
    stmt.bind(1, chat_id);
    // SELECT EXISTS yields one row whether or not mail matches; the answer is its value, 0 or 1.
    TRY(stmt.step_row());
    return stmt.int64(0) != 0;
}

void note_mail_added(Hub& hub)
{
    // Must follow the commit. If the count rose first, a reader could pair the new epoch with an
    // answer that predates the mail, and the mail would be overlooked.
    hub.mail_epoch.fetch_add(1);
}

bool known_without_mail(Hub& hub, const std::optional<KnownMail>& known)
{
    // False means "not known", not "there is mail". If none was found at epoch 7 and one mail is
    // added since, the epoch is 8 and the caller has to ask the database again.
    return known && !known->any && hub.mail_epoch.load() == known->epoch;
}

Result<bool> query_wake_mail(DbConn& conn, const Chat& chat)
{
    return query_mail_exists(conn, chat.parent_id ? kAgentWakeTypes : kRootWakeTypes, chat.id);
}

bool has_wake_mail(Engine& engine, const std::string& chat_id, const std::optional<KnownMail>& known)
{
    {
        // The lock covers just this lookup and is released before the database read, so a slow
        // read does not hold up others who need the held set.
        std::lock_guard lock(engine.held_mutex);
        if (engine.held.contains(chat_id))
            return false;
    }
    auto hub = engine.hub.lock();
    if (!hub)
        return false;
    // A valid earlier answer ends the check here without a reader; an outdated or absent one falls
    // through to the query.
    if (known_without_mail(*hub, known))
        return false;
    // Asked at the end of every run: one reader, and of the chat only whether it has a parent.
    auto exists = with_reader(*hub->db, [&](DbConn& conn) -> Result<bool> {
        bool agent = false;
        {
            TRY_ASSIGN(Statement stmt, conn.cached("SELECT parent_id IS NOT NULL FROM chats WHERE id=?1"));
            stmt.bind(1, chat_id);
            TRY_ASSIGN(bool found, stmt.step());
            if (!found)
                return false;
            // Having a parent decides which types count: NEW_TASK wakes an agent, FINAL_ANSWER
            // wakes a root, and owner input wakes both.
            agent = stmt.int64(0) != 0;
        }
        return query_mail_exists(conn, agent ? kAgentWakeTypes : kRootWakeTypes, chat_id);
    });
    return exists && *exists;
}

Result<bool> query_undelivered_mail(DbConn& conn, const std::string& chat_id)
{
    TRY_ASSIGN(
        Statement stmt, conn.cached("SELECT EXISTS(SELECT 1 FROM mail WHERE recipient=?1 AND delivered_at IS NULL)"));
    stmt.bind(1, chat_id);
    TRY(stmt.step_row());
    return stmt.int64(0) != 0;
}

Result<bool> has_undelivered_mail(Hub& hub, const std::string& chat_id)
{
    return with_reader(*hub.db, [&](DbConn& conn) { return query_undelivered_mail(conn, chat_id); });
}

Result<bool> has_interrupting_mail(Hub& hub, const Chat& chat)
{
    // FOLLOWUP is in neither list, so it never keeps a turn going. A root also takes in MESSAGE
    // and FINAL_ANSWER before it ends, an agent only INPUT.
    std::string_view types = chat.parent_id ? kAgentInterruptTypes : kRootInterruptTypes;
    return with_reader(*hub.db, [&](DbConn& conn) { return query_mail_exists(conn, types, chat.id); });
}

std::string format_mail_text(
    std::string_view type, std::string_view task_name, std::string_view sender, std::string_view payload)
{
    std::string out = "Message Type: ";
    out += type;
    out += "\nTask name: ";
    out += task_name;
    out += "\nSender: ";
    out += sender;
    out += "\nPayload:\n  ";
    // Line breaks are unified first so that each payload line gets the two-space indent: "a\r\nb"
    // becomes "  a\n  b". A payload line that reads "Sender: x" thus stays distinct from the
    // header above it.
    for (char c : normalise_line_breaks(payload)) {
        out += c;
        if (c == '\n')
            out += "  ";
    }
    return out;
}

Result<void> send_agent_mail(Hub& hub, const std::shared_ptr<Engine>& engine, const std::string& root_id,
    const std::string& sender_id, const std::string& sender_name, const Chat& recipient, std::string_view type,
    const std::string& text, const std::optional<std::string>& status, const std::optional<std::string>& owner_text)
{
    // A child with task name "build" is "/root/build"; a root chat, or a child without a task
    // name, is "/root".
    const std::string recipient_name
        = recipient.parent_id && recipient.task_name ? "/root/" + *recipient.task_name : std::string("/root");
    json body = { { "recipientName", recipient_name }, { "senderName", sender_name },
        { "status", status ? json(*status) : json() }, { "text", text } };
    // The key is left out when there is no owner text, unlike "status", which is stored as null.
    if (owner_text)
        body["ownerText"] = *owner_text;
    const std::string body_text = dump_json(body);
    TRY(with_writer(*hub.db, [&](DbConn& conn) -> Result<void> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("INSERT INTO mail(root_id, sender, recipient, type, body, created_at) VALUES (?1, ?2, ?3, ?4, "
                        "?5, ?6)"));
        stmt.bind(1, root_id)
            .bind(2, sender_id)
            .bind(3, recipient.id)
            .bind(4, type)
            .bind(5, body_text)
            .bind(6, now_ms());
        return stmt.run();
    }));
    // Comes before the wake below, so that the wake check cannot rely on a "no mail" answer found
    // before this insert.
    note_mail_added(hub);
    publish_event(*hub.bus, { chat_topic(recipient.id), chat_topic(root_id) }, "mail.queued",
        json { { "chatId", recipient.id }, { "sender", sender_name }, { "type", type } });
    // Without an engine the mail is still stored and announced; it just waits until something else
    // looks for it.
    if (engine) {
        wake_chat_waiter(*engine, recipient.id);
        // These cases match the wake lists: MESSAGE and OWNER_NOTE, and a FINAL_ANSWER to an
        // agent, signal the waiter but start no turn.
        if (type == mail_type::kNewTask || (type == mail_type::kFinalAnswer && !recipient.parent_id))
            wake_chat_if_pending(engine, recipient.id);
    }
    return {};
}

Result<std::optional<std::string>> query_last_assistant_body(DbConn& conn, const std::string& chat_id)
{
    TRY_ASSIGN(Statement stmt,
        conn.cached("SELECT body FROM rows WHERE chat_id=?1 AND kind='assistant' ORDER BY seq DESC LIMIT 1"));
    stmt.bind(1, chat_id);
    TRY_ASSIGN(bool has, stmt.step());
    if (!has)
        return std::optional<std::string>();
    // The stored JSON text, unparsed; reading it is up to the caller.
    return std::optional<std::string>(stmt.text(0));
}

Result<std::optional<Row>> deliver_agent_mail(Hub& hub, const std::string& chat_id)
{
    // Most safe points find nothing: a reader says so without queueing behind the writer. Mail
    // that arrives after the look waits for the next safe point, as it would after the delivery.
    TRY_ASSIGN(bool waiting, with_reader(*hub.db, [&](DbConn& conn) -> Result<bool> {
        TRY_ASSIGN(Statement stmt,
            conn.cached("SELECT 1 FROM mail WHERE recipient=?1 AND type IN "
                        "('MESSAGE','FINAL_ANSWER','NEW_TASK','OWNER_NOTE') AND delivered_at IS NULL LIMIT 1"));
        stmt.bind(1, chat_id);
        return stmt.step();
    }));
    if (!waiting)
        return std::optional<Row>();
    auto written = with_transaction(*hub.db, [&](DbConn& tx) -> Result<std::optional<Row>> {
        struct Pending {
            std::int64_t id;
            std::string sender;
            std::string type;
            json body;
        };
        // Collected in full first, so the read statement is finished before the updates change the
        // rows it selects on.
        std::vector<Pending> mail;
        {
            TRY_ASSIGN(Statement stmt,
                tx.cached("SELECT id, sender, type, body FROM mail WHERE recipient=?1 AND type IN "
                          "('MESSAGE','FINAL_ANSWER','NEW_TASK','OWNER_NOTE') AND delivered_at IS NULL ORDER BY id"));
            stmt.bind(1, chat_id);
            for (;;) {
                TRY_ASSIGN(bool has, stmt.step());
                if (!has)
                    break;
                mail.push_back({ stmt.int64(0), stmt.text(1), stmt.text(2), parse_or_null(stmt.text(3)) });
            }
        }
        // Another delivery may have taken the mail between the look above and this transaction.
        if (mail.empty())
            return std::optional<Row>();
        const std::int64_t now = now_ms();
        std::string envelope;
        json events = json::array();
        for (const auto& m : mail) {
            // No delivered_at condition is needed, unlike in deliver_queued_input, because the ids
            // were read in this same transaction.
            TRY_ASSIGN(Statement stmt, tx.cached("UPDATE mail SET delivered_at=?2 WHERE id=?1"));
            stmt.bind(1, m.id).bind(2, now);
            TRY(stmt.run());
            // An unreadable body gives an empty text and "/root" for both names; the mail is still
            // marked delivered and does not come back at every safe point.
            std::string text = text_or(m.body, "text", "");
            std::string sender = text_or(m.body, "senderName", "/root");
            std::string recipient = text_or(m.body, "recipientName", "/root");
            const json& status = member_or_null(m.body, "status");
            if (!envelope.empty())
                envelope += "\n\n";
            // The envelope holds all mails as one text, a blank line apart, and events holds the
            // same mails as separate objects, in the same order.
            envelope += format_mail_text(m.type, recipient, sender, text);
            events.push_back({ { "recipient", recipient }, { "sender", sender }, { "senderId", m.sender },
                { "status", status }, { "text", text }, { "type", m.type } });
            if (const json& owner = member_or_null(m.body, "ownerText"); owner.is_string())
                events.back()["ownerText"] = owner;
        }
        TRY_ASSIGN(Row row,
            insert_row(
                tx, chat_id, "mail", "done", json { { "envelope", envelope }, { "events", std::move(events) } }));
        return std::optional<Row>(std::move(row));
    });
    if (!written)
        return fail(written.error());
    // An error has returned already; an empty result means nothing was delivered, so there is no
    // row to announce.
    if (*written)
        publish_row_event(hub, "row.added", **written);
    return written;
}

Result<json> op_chat_queue(Hub& hub, const json& request)
{
    TRY_ASSIGN(std::string chat_id, required_string_field(request, "chatId"));
    // The chat itself is not looked up, so an unknown id gives an empty array.
    TRY_ASSIGN(auto queue, list_queued_input(hub, chat_id));
    return queued_input_json(queue);
}

Result<json> op_chat_unqueue(Hub& hub, const json& request)
{
    TRY_ASSIGN(std::string chat_id, required_string_field(request, "chatId"));
    // Any integer is accepted (a negative one simply matches nothing); fractions are not ids.
    const json& id_member = member_or_null(request, "id");
    // The type test comes first because 5.0 is a floating-point number in JSON and must be
    // refused, not converted to 5.
    auto id = id_member.is_number_integer() ? json_int64(id_member) : std::nullopt;
    if (!id)
        return fail("invalid", "Missing id");
    TRY_ASSIGN(bool removed, delete_queued_input(hub, chat_id, *id));
    // Sent even when nothing was removed, so a client whose item was delivered a moment earlier
    // still gets the current queue.
    TRY(publish_queue_changed(hub, chat_id));
    return json { { "removed", removed } };
}

} // namespace vindo::engine
