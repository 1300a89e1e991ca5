#include "memory/sources.hpp"

#include <map>

#include "memory/attachment.hpp"
#include "memory/freshness.hpp"
#include "store/connections.hpp"
#include "store/context.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::memory {

namespace {

constexpr std::size_t kToolTextChars = 65'536;
constexpr double kClaimThreshold = 0.6;

bool flag(const json& body, std::string_view key)
{
    const json* v = body.is_object() ? find_field(body, key) : nullptr;
    return v && v->is_boolean() && v->get<bool>();
}

const json* text_member(const json& value, std::string_view key)
{
    const json* v = value.is_object() ? find_field(value, key) : nullptr;
    return v && v->is_string() ? v : nullptr;
}

bool is_owner_event(const json& event)
{
    const json* type = text_member(event, "type");
    const json* sender = text_member(event, "senderId");
    return (type && type->get<std::string>() == "OWNER_NOTE") || (sender && sender->get<std::string>() == "owner");
}

std::vector<std::string> event_texts(const json& body, bool owner)
{
    std::vector<std::string> out;
    const json* events = body.is_object() ? find_field(body, "events") : nullptr;
    if (!events || !events->is_array())
        return out;
    for (const auto& event : *events) {
        if (is_owner_event(event) != owner)
            continue;
        // Of an owner's event that quotes an agent, only the owner's own part is the owner's.
        const json* own = owner ? text_member(event, "ownerText") : nullptr;
        if (const json* text = own ? own : text_member(event, "text"))
            out.push_back(text->get<std::string>());
    }
    return out;
}

std::string join_lines(const std::vector<std::string>& parts)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += "\n";
        out += parts[i];
    }
    return out;
}

std::string low_trust_note_texts(Db& db, const json& details)
{
    const json* ids = details.is_object() ? find_field(details, "ids") : nullptr;
    std::vector<std::string> pieces;
    if (!ids || !ids->is_array())
        return {};
    for (const auto& id : *ids) {
        if (!id.is_number_integer())
            continue;
        auto note = read_memory_note(db, id.get<std::int64_t>());
        if (note && source_trust(note->source) < 2)
            pieces.push_back(note->text + "\n" + note->body);
    }
    return join_lines(pieces);
}

std::size_t overlap(const WordSet& a, const WordSet& words)
{
    std::size_t n = 0;
    for (const auto& w : a)
        n += words.count(w);
    return n;
}

} // namespace

std::vector<std::string> owner_texts_of_row(const Row& row)
{
    if (flag(row.body, "knowledgeAttachment"))
        return {};
    if (row.kind == "user") {
        // A message the hub wrote around the owner's words keeps those words apart.
        const json* own = text_member(row.body, "ownerText");
        const json* text = own ? own : text_member(row.body, "text");
        return { text ? text->get<std::string>() : std::string() };
    }
    if (row.kind == "mail")
        return event_texts(row.body, true);
    return {};
}

Result<ChatSources> collect_chat_sources(
    Hub& hub, const Chat& chat, const std::string& call_id, std::optional<std::int64_t> call_seq)
{
    TRY_ASSIGN(std::vector<Row> all, read_model_context(*hub.db, chat.id));
    std::vector<Row> rows;
    for (auto& row : all) {
        const json* replay = row.body.is_object() ? find_field(row.body, "replay") : nullptr;
        if (replay && replay->is_boolean() && !replay->get<bool>())
            continue;
        rows.push_back(std::move(row));
    }
    auto is_own_call = [&](const Row& row) {
        if (row.chat_id != chat.id || row.kind != "tool")
            return false;
        if (call_seq && row.seq == *call_seq)
            return true;
        const json* id = text_member(row.body, "callId");
        return id && !call_id.empty() && id->get<std::string>() == call_id;
    };
    ChatSources sources;
    std::optional<std::size_t> last_owner;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto texts = owner_texts_of_row(rows[i]);
        for (const auto& text : texts)
            sources.owner.push_back({ rows[i].chat_id, rows[i].seq, note_word_set(text) });
        if (!texts.empty())
            last_owner = i;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        bool after = !last_owner || i > *last_owner;
        std::string text;
        if (row.kind == "compaction") {
            if (const json* s = text_member(row.body, "summary"))
                text = s->get<std::string>();
        } else if (row.kind == "user" && flag(row.body, "knowledgeAttachment")) {
            const json* src = row.body.is_object() ? find_field(row.body, "knowledgeSource") : nullptr;
            if (source_trust(src ? *src : json(nullptr)) < 2)
                text = attachment_text_for_agent(row.body);
        } else if (!after) {
            continue;
        } else if (row.kind == "tool") {
            if (is_own_call(row))
                continue;
            const json* name_value = text_member(row.body, "name");
            std::string name = name_value ? name_value->get<std::string>() : std::string();
            if (name == "edit" || name == "write" || name == "memory_save" || name == "memory_forget")
                continue;
            if (name == "memory_search") {
                const json* details = row.body.is_object() ? find_field(row.body, "details") : nullptr;
                text = details ? low_trust_note_texts(*hub.db, *details) : std::string();
            } else if (const json* output = text_member(row.body, "output")) {
                text = utf8_first_chars(output->get<std::string>(), kToolTextChars);
            }
        } else if (row.kind == "mail") {
            text = join_lines(event_texts(row.body, false));
        }
        if (is_blank(text))
            continue;
        auto words = note_word_set(text);
        sources.tool_words.insert(words.begin(), words.end());
        sources.has_tool_text = true;
    }
    for (std::size_t i = rows.size(); i-- > 0;)
        if (is_own_call(rows[i])) {
            sources.seq = rows[i].seq;
            break;
        }
    return sources;
}

ClaimCheck classify_claimed_source(const std::string& claimed, std::string_view text, const ChatSources& sources)
{
    WordSet words = note_word_set(text);
    double n = static_cast<double>(words.size());
    double best = 0.0;
    const OwnerSource* best_source = nullptr;
    for (const auto& source : sources.owner) {
        double score = n == 0 ? 0.0 : static_cast<double>(overlap(source.words, words)) / n;
        if (!best_source || score >= best) {
            best = score;
            best_source = &source;
        }
    }
    double tool = n == 0 ? 0.0 : static_cast<double>(overlap(sources.tool_words, words)) / n;
    ClaimCheck check;
    if (claimed == "web" || claimed == "tool") {
        check.from = claimed;
    } else if (claimed == "owner") {
        if (best_source && best >= kClaimThreshold && best >= tool) {
            check.from = "owner";
            check.quote = *best_source;
        } else if (tool >= kClaimThreshold) {
            check.from = "tool";
            check.remark = "Recorded as tool text: it repeats tool output, not the owner's messages.";
        } else {
            check.from = "agent";
            check.remark = "Recorded as your conclusion: the owner's messages in this chat do not say this.";
        }
    } else if (tool >= kClaimThreshold && tool > best) {
        check.from = "tool";
        check.remark = "Recorded as tool text: it repeats tool output.";
    } else {
        check.from = "agent";
    }
    return check;
}

json agent_provenance(
    Hub& hub, const Chat& chat, const std::string& claimed, const ClaimCheck& check, std::optional<std::int64_t> seq)
{
    json model = nullptr;
    if (chat.model) {
        model = *chat.model;
    } else if (chat.connection_id) {
        if (auto connection = get_connection(hub, *chat.connection_id); connection && !connection->model.empty())
            model = connection->model;
    }
    json out = { { "agent", chat.task_name ? json(*chat.task_name) : json(nullptr) }, { "at", now_ms() },
        { "by", "agent" }, { "chatId", chat.id }, { "chatTitle", chat.title }, { "from", check.from },
        { "model", model }, { "seq", seq ? json(*seq) : json(nullptr) } };
    if (claimed != check.from)
        out["claimed"] = claimed;
    if (check.quote)
        out["quote"] = json { { "chatId", check.quote->chat_id }, { "seq", check.quote->seq } };
    return out;
}

Result<std::vector<std::string>> tool_outputs_since_user(
    DbConn& conn, const std::string& chat_id, std::optional<std::int64_t> before)
{
    TRY_ASSIGN(Statement st,
        conn.cached("SELECT body FROM rows WHERE chat_id=?1 AND kind='tool' AND status='done' AND seq>COALESCE((SELECT "
                    "max(seq) FROM rows WHERE chat_id=?1 AND kind='user' AND "
                    "seq<COALESCE(?2,9223372036854775807)),0) AND seq<COALESCE(?2,9223372036854775807) ORDER BY seq "
                    "LIMIT 1000"));
    st.bind(1, chat_id).bind(2, before);
    std::vector<std::string> out;
    for (;;) {
        TRY_ASSIGN(bool more, st.step());
        if (!more)
            break;
        out.push_back(st.text(0));
    }
    return out;
}

Result<MemoryNote> capture_chat_evidence(Db& db, const MemoryNote& note, const std::optional<MemoryNote>& prior,
    const std::string& chat_id, std::optional<std::int64_t> seq)
{
    TRY_ASSIGN(std::vector<std::string> bodies,
        with_reader(db, [&](DbConn& conn) { return tool_outputs_since_user(conn, chat_id, seq); }));
    std::map<std::string, std::string> files;
    for (const auto& text : bodies) {
        auto body = parse_json(text);
        if (!body || !body->is_object())
            continue;
        const json* details = find_field(*body, "details");
        if (!details || !details->is_object())
            continue;
        const json* list = find_field(*details, "knowledgeEvidence");
        if (!list || !list->is_array())
            continue;
        for (const auto& element : *list) {
            const json* path = text_member(element, "path");
            const json* hash = text_member(element, "hash");
            if (path && hash)
                files[path->get<std::string>()] = hash->get<std::string>();
        }
    }
    return store_note_evidence(db, note, prior, chat_id, seq, files);
}

Result<MemoryNote> store_note_evidence(Db& db, const MemoryNote& note, const std::optional<MemoryNote>& prior,
    const std::string& chat_id, std::optional<std::int64_t> seq, const std::map<std::string, std::string>& files)
{
    // The writer is held only for the evidence rows; the read afterwards refreshes on its own.
    TRY([&]() -> Result<void> {
        auto lease = lease_writer(db);
        if (!lease)
            return fail(std::move(lease).error());
        DbConn& conn = lease->conn();
        TRY_ASSIGN(Transaction tx, Transaction::write(conn));
        auto current = load_memory_note(conn, note.id);
        if (!current)
            return fail("not_found", "Not found");
        if (note_content_equal(*current, note)) {
            auto run = [&]() -> Result<void> {
                if (!prior) {
                    TRY_ASSIGN(Statement st, conn.cached("DELETE FROM memory_evidence WHERE memory_id=?1"));
                    st.bind(1, note.id);
                    TRY(st.run());
                } else if (prior->id != note.id) {
                    TRY_ASSIGN(Statement st,
                        conn.cached("INSERT INTO memory_evidence(memory_id,kind,ref,hash,checked_at,changed) SELECT "
                                    "?1,kind,ref,hash,checked_at,changed FROM memory_evidence WHERE memory_id=?2 ORDER "
                                    "BY id"));
                    st.bind(1, note.id).bind(2, prior->id);
                    TRY(st.run());
                }
                for (const auto& [path, hash] : files) {
                    TRY_ASSIGN(Statement st,
                        conn.cached("INSERT INTO memory_evidence(memory_id,kind,ref,hash,checked_at) SELECT "
                                    "?1,'file',?2,?3,?4 WHERE NOT EXISTS (SELECT 1 FROM memory_evidence WHERE "
                                    "memory_id=?1 AND kind='file' AND ref=?2)"));
                    st.bind(1, note.id).bind(2, path).bind(3, hash).bind(4, now_ms());
                    TRY(st.run());
                }
                TRY_ASSIGN(Statement st,
                    conn.cached("INSERT INTO memory_evidence(memory_id,kind,ref) SELECT ?1,'chat',?2 WHERE NOT EXISTS "
                                "(SELECT 1 FROM memory_evidence WHERE memory_id=?1 AND kind='chat' AND ref=?2)"));
                st.bind(1, note.id).bind(2, chat_id + "#" + std::to_string(seq.value_or(0)));
                TRY(st.run());
                return tx.commit();
            };
            TRY(run());
        }
        return {};
    }());
    return read_memory_note(db, note.id);
}

} // namespace vindo::memory
