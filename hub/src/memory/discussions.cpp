/*
 * Asks a model about a note, stores question and answer as comments, and applies or dismisses the
 * change an answer proposes. ask_about_note runs one exchange under a deadline and charges it to a
 * chat if one is given; the two parsers turn reply text and proposals into checked JSON.
 * settle_proposal works later, from the stored comment alone, and checks the proposal again before
 * writing. A proposal can be applied only while it is open and the note still matches the base
 * recorded with it.
 */
#include "memory/discussions.hpp"

#include "engine/accounting.hpp"
#include "engine/registry.hpp"
#include "engine/request.hpp"
#include "memory/attachment.hpp"
#include "memory/comments.hpp"
#include "memory/core.hpp"
#include "memory/freshness.hpp"
#include "memory/note.hpp"
#include "memory/questions.hpp"
#include "memory/rules.hpp"
#include "store/hub.hpp"
#include "store/vault.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::memory {

namespace {

constexpr const char* kNotFinished = "The knowledge request did not finish an answer";

// Works as a ceiling: a connection's own setting can lower kAskOutputTokens but not raise it, and
// a negative or non-integer one is ignored.
std::uint64_t ask_output_limit(const json& options)
{
    const json* m = options.is_object() ? find_field(options, "maxOutputTokens") : nullptr;
    if (m && m->is_number_unsigned())
        return std::min<std::uint64_t>(m->get<std::uint64_t>(), kAskOutputTokens);
    if (m && m->is_number_integer() && m->get<std::int64_t>() >= 0)
        return std::min<std::uint64_t>(static_cast<std::uint64_t>(m->get<std::int64_t>()), kAskOutputTokens);
    return kAskOutputTokens;
}

// Adds what the exchange used to the chat, as a turn's reply would be.
Result<void> charge_chat(Hub& hub, const Chat& chat, const Connection& connection, const std::string& model,
    const json& usage, const std::optional<std::string>& error_code)
{
    auto cost = engine::price_reply(connection, model, usage.is_object() ? &usage : nullptr, error_code);
    // With no price there is nothing to record, and that counts as success.
    if (!cost)
        return {};
    return engine::record_reply_spend(hub, chat.id, *cost);
}

// A missing base, missing key or value that is not a string counts as a mismatch, so a proposal
// without a full base cannot be applied.
bool base_matches(const json& base, const char* key, const std::string& value)
{
    const json* v = base.is_object() ? find_field(base, key) : nullptr;
    return v && v->is_string() && v->get_ref<const std::string&>() == value;
}

} // namespace

// A miniModel that is blank or not a string falls back to the connection's main model.
std::string discussion_model(const Connection& connection)
{
    const json* mini = connection.options.is_object() ? find_field(connection.options, "miniModel") : nullptr;
    if (mini && mini->is_string() && !trim_unicode_space(mini->get_ref<const std::string&>()).empty())
        return mini->get<std::string>();
    return connection.model;
}

awaitable<Result<AskAnswer>> ask_about_note(std::shared_ptr<Hub> hub, Connection connection, std::optional<Chat> chat,
    std::string instructions, json detail, AskLimits limits)
{
    if (chat) {
        engine::FamilySpend family = engine::family_spend(*hub, *chat);
        // Checked before anything is sent, with estimated spend included: at a limit of 1000, 900
        // spent and 100 estimated already refuse the question. A family without a limit is not
        // held back.
        if (family.limit_micros && family.spend + family.estimated >= *family.limit_micros)
            co_return fail("cost_limit", "The chat's cost limit has been reached");
    }
    std::shared_ptr<engine::ProviderClient> client = hub->engine ? hub->engine->client : nullptr;
    if (!client)
        co_return fail("internal", "The provider client is not ready");
    const std::string model = discussion_model(connection);
    engine::ProviderRequest request = engine::connection_request_options(
        connection, get_vault_value(hub->vault, connection.id), model, std::string("low"), std::move(instructions), {});
    request.max_output_tokens = ask_output_limit(connection.options);
    if (chat)
        engine::request_headers(request, chat->id, chat->id + "-knowledge");
    else
        request.request_headers = request.extra_headers;

    // Has to come before dump_json below, which puts whatever detail then holds into the request.
    strip_chat_titles(detail);
    json item = { { "role", "user" },
        { "content", json::array({ { { "type", "input_text" }, { "text", dump_json(detail) } } }) } };
    json body = engine::build_request_body(request, { std::move(item) });

    // The deltas are shown nowhere; the last usage seen prices a reply that broke off.
    auto last_usage = std::make_shared<json>();
    // The sink shares ownership of the value, so it stays valid however long the exchange keeps
    // its copy. Each usage delta replaces the last one; until the first arrives the value is null
    // and charge_chat passes no usage.
    engine::DeltaSink sink = [last_usage](engine::ReplyDelta delta) {
        if (auto* usage = std::get_if<engine::UsageDelta>(&delta))
            *last_usage = usage->usage;
    };
    // Nothing raises this signal: only the deadline cuts a discussion short.
    auto exchange
        = engine::stream_provider_reply(client, request, std::move(body), new_stop_signal(), sink, limits.timing);
    // An empty outer result means the deadline passed; the inner Result carries the exchange's own
    // success or error.
    auto limited = co_await with_timeout(std::move(exchange), limits.deadline);
    if (!limited)
        co_return fail("provider_stalled", "The knowledge request timed out");
    Result<engine::FinishedReply> reply = std::move(*limited);
    if (!reply) {
        // A failed exchange is charged as well, from the last usage seen and with its error code.
        // If the charge itself fails, that error is returned in place of the provider's.
        if (chat)
            CO_TRY(charge_chat(*hub, *chat, connection, model, *last_usage, reply.error().code));
        co_return fail(reply.error());
    }
    // Charged before the answer is judged, so a reply refused just below still counts towards the
    // chat's spend.
    if (chat)
        CO_TRY(charge_chat(*hub, *chat, connection, model, reply->usage, std::nullopt));
    if (!reply->calls.empty() || reply->status == "incomplete")
        co_return fail("knowledge_reply", kNotFinished);
    co_return AskAnswer { std::move(reply->text), reply->usage.is_object() ? reply->usage : json(nullptr) };
}

// Parses from the first opening brace to the last closing one, so words around the JSON are
// ignored. As the span starts with a brace, a successful result is an object; its fields are left
// for the caller to check.
Result<json> parse_knowledge_reply(std::string_view text)
{
    auto refused = [] { return fail("knowledge_reply", "The answer was not valid JSON"); };
    std::string_view trimmed = trim_unicode_space(text);
    auto first = trimmed.find('{');
    auto last = trimmed.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last < first)
        return refused();
    auto parsed = parse_json(trimmed.substr(first, last - first + 1));
    if (!parsed)
        return refused();
    return std::move(*parsed);
}

// Accepts the four known fields, each optional, and refuses any other: a "status" beside a valid
// "topic" fails the whole proposal rather than being dropped. An empty object passes and stays
// empty.
Result<json> parse_proposal(const json& value)
{
    if (!value.is_object())
        return fail("invalid", "A proposal must be an object");
    for (const auto& [name, member] : value.items())
        if (name != "topic" && name != "text" && name != "body" && name != "retire")
            return fail("invalid", "Unknown proposal field");
    json out = json::object();
    using Check = Result<std::string> (*)(std::string_view);
    // Pairs each text field with its own check. The cleaned string is what goes into the result,
    // and the first check that fails refuses the proposal.
    const std::pair<const char*, Check> fields[]
        = { { "topic", check_note_topic }, { "text", check_note_text }, { "body", check_note_body } };
    for (const auto& [name, check] : fields) {
        const json* v = find_field(value, name);
        if (!v)
            continue;
        if (!v->is_string())
            return fail("invalid", "Proposal text must be text");
        TRY_ASSIGN(std::string cleaned, check(v->get_ref<const std::string&>()));
        out[name] = std::move(cleaned);
    }
    if (const json* retire = find_field(value, "retire")) {
        if (!retire->is_boolean())
            return fail("invalid", "retire must be true or false");
        out["retire"] = retire->get<bool>();
    }
    return out;
}

ApiError damaged_proposal_error()
{
    return ApiError { "invalid", "Damaged proposal" };
}

// Both comments are written in one transaction, so a question is not left without its answer. The
// id returned is the agent's comment, the one that carries the proposal and that settle_proposal
// takes.
Result<std::int64_t> add_discussion_comments(Hub& hub, std::int64_t note_id, const std::string& question,
    const std::string& answer, const std::optional<json>& proposal, const json& metadata)
{
    return with_transaction(*hub.db, [&](DbConn& conn) -> Result<std::int64_t> {
        TRY(insert_comment(conn, note_id, "owner", question, json::object(), std::nullopt, false));
        return insert_comment(conn, note_id, "agent", answer, metadata, proposal, false);
    });
}

// Settles a proposal once. Applying rewrites the note and marks the comment in the same
// transaction, so a failure at either step undoes both; dismissing changes only the comment's
// state.
Result<json> settle_proposal(Hub& hub, std::int64_t comment_id, const std::string& action)
{
    if (action != "apply" && action != "dismiss")
        return fail("invalid", "action must be apply or dismiss");
    const bool apply = action == "apply";
    TRY_ASSIGN(MemoryNote settled, with_transaction(*hub.db, [&](DbConn& conn) -> Result<MemoryNote> {
        std::int64_t note_id = 0;
        std::optional<std::string> proposal_text, state, source_text;
        // Copies the columns out in a scope of its own, so the statement is finished before the
        // writes below. A failure in here, a missing row included, is reported as a comment not
        // found.
        auto read = [&]() -> Result<void> {
            TRY_ASSIGN(Statement st,
                conn.cached("SELECT memory_id,proposal,proposal_state,source FROM memory_comments WHERE id=?1"));
            st.bind(1, comment_id);
            TRY(st.step_row());
            note_id = st.int64(0);
            proposal_text = st.opt_text(1);
            state = st.opt_text(2);
            source_text = st.opt_text(3);
            return {};
        }();
        if (!read)
            return fail("not_found", "Comment not found");
        // Also true for a comment with no state at all, since an empty optional does not equal
        // "open".
        if (state != "open")
            return fail("invalid", "This proposal is already settled");
        TRY_ASSIGN(MemoryNote note, load_memory_note(conn, note_id));
        if (apply) {
            // A missing or unreadable source becomes null and fails the comparison below. Any edit
            // since the answer does too: a base text of "A" against a note now reading "B" is
            // refused, so newer wording is not overwritten. Dismissing skips this, so an outdated
            // proposal can still be closed.
            json source = source_text ? parse_json_column(*source_text).value_or(json(nullptr)) : json(nullptr);
            const json* base = source.is_object() ? find_field(source, "base") : nullptr;
            const json empty = json(nullptr);
            const json& b = base ? *base : empty;
            if (!base_matches(b, "topic", note.topic) || !base_matches(b, "text", note.text)
                || !base_matches(b, "body", note.body) || !base_matches(b, "status", note.status))
                return fail("invalid", "The note changed since this proposal; ask again before applying");
            if (!proposal_text)
                return fail("invalid", "No proposal");
            auto stored = parse_json_column(*proposal_text);
            if (!stored)
                return fail(damaged_proposal_error());
            // Checked again on the way out of storage, so what reaches the note has passed the
            // checks in force now.
            TRY_ASSIGN(json proposal, parse_proposal(*stored));
            if (auto it = proposal.find("topic"); it != proposal.end())
                note.topic = it->get<std::string>();
            if (auto it = proposal.find("text"); it != proposal.end())
                note.text = it->get<std::string>();
            if (auto it = proposal.find("body"); it != proposal.end())
                note.body = it->get<std::string>();
            // Applying a proposal also settles the question the note was waiting on. The qid is
            // read first because reset destroys the text it comes from.
            if (note.question) {
                auto qid = question_qid(*note.question);
                note.question.reset();
                if (qid)
                    TRY(clear_question(conn, *qid));
            }
            auto retire = proposal.find("retire");
            // Unless the proposal retires it, the note ends up active whatever its status was, so
            // applying a new text to a retired note brings it back.
            note.status = retire != proposal.end() && retire->get<bool>() ? "retired" : "active";
            const std::int64_t now = now_ms();
            // Named fields can be set only on an object. An existing object keeps its other fields
            // and gains the owner's confirmation.
            if (!note.source.is_object())
                note.source = json::object();
            note.source["by"] = "owner";
            note.source["confirmed"] = true;
            note.source["confirmedAt"] = now;
            // Comes before the update so that the verification is saved in the same new version of
            // the note.
            mark_note_verified(note, now);
            TRY_ASSIGN(note, update_note_versioned(conn, note, std::nullopt, "owner", "Applied discussion proposal"));
        }
        TRY_ASSIGN(Statement st, conn.cached("UPDATE memory_comments SET proposal_state=?2 WHERE id=?1"));
        st.bind(1, comment_id).bind(2, apply ? "applied" : "dismissed");
        TRY(st.run());
        return note;
    }));
    // Announced only after the transaction has succeeded, so nobody is told of a change that was
    // rolled back. The reply is then read afresh from the stored note.
    memory_changed(hub, { settled.id }, is_core_kind(settled));
    return note_detail(hub, settled.id);
}

} // namespace vindo::memory
