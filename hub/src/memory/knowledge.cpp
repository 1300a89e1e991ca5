/*
 * Serves knowledge calls from outside agents: a token is resolved to a grant and its chat, the
 * request's name picks one of five operations, and each checks its arguments before it touches
 * notes. The writing operations carry a provenance built from the grant and chat, not from the
 * request, so an agent cannot choose whom it speaks for. handle_knowledge_call wraps this with the
 * flush of freshness marks and the removal of chat titles. knowledge_tool_definitions describes
 * the same five operations to the agent, so names and arguments there must stay in step with the
 * handlers.
 */
#include "memory/knowledge.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

#include "memory/attachment.hpp"
#include "memory/comments.hpp"
#include "memory/core.hpp"
#include "memory/freshness.hpp"
#include "memory/rules.hpp"
#include "memory/search.hpp"
#include "memory/sources.hpp"
#include "memory/tools.hpp"
#include "memory/words.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

constexpr std::int64_t kDefaultSearchLimit = 8;
constexpr std::int64_t kMaxSearchLimit = 20;
constexpr std::size_t kMaxQueryChars = 500;

// Who an outside agent's call speaks for: the agent, in its chat, as of the chat's last row.
json knowledge_provenance(const KnowledgeGrant& grant, const Chat& chat)
{
    return json { { "agent", "ACP agent " + grant.agent_name }, { "at", now_ms() }, { "by", "agent" },
        { "chatId", chat.id }, { "from", "agent" }, { "seq", chat.last_seq } };
}

// Retired notes are left out by the status list, and the chat's project is passed to the search.
// The notes found are recorded as used before the reply is returned, so a failure to record fails
// the search.
Result<json> knowledge_search(Hub& hub, const Chat& chat, const json& arguments)
{
    TRY(check_knowledge_arguments(arguments, { "query", "limit" }, { "query" }));
    TRY_ASSIGN(std::string query, knowledge_text_arg(arguments, "query"));
    std::size_t chars = char_count(query);
    if (chars < 1 || chars > kMaxQueryChars)
        return fail("invalid", "query needs 1 to 500 characters");
    std::int64_t limit = kDefaultSearchLimit;
    if (const json* value = find_field(arguments, "limit")) {
        // Refused rather than clamped: an agent that asks for 50 should learn it gets at most 20.
        auto n = uint_value(value);
        if (!n || *n < 1 || *n > static_cast<std::uint64_t>(kMaxSearchLimit))
            return fail("invalid", "limit must be 1 to 20");
        limit = static_cast<std::int64_t>(*n);
    }
    TRY_ASSIGN(std::vector<MemoryNote> notes,
        search_memory_notes(hub, query, std::nullopt, { "active", "review", "conflict" }, limit, chat.project_id));
    std::vector<std::int64_t> ids;
    json list = json::array();
    for (const auto& note : notes) {
        ids.push_back(note.id);
        list.push_back(note_to_json(note));
    }
    TRY(mark_notes_used(*hub.db, ids));
    return json { { "notes", std::move(list) } };
}

Result<json> knowledge_read(Hub& hub, const json& arguments)
{
    TRY(check_knowledge_arguments(arguments, { "id" }, { "id" }));
    TRY_ASSIGN(std::int64_t id, knowledge_int_arg(arguments, "id"));
    return note_detail(hub, id);
}

// Checks all fields first, then finds a target note, either the one named in "replaces" or a
// duplicate of topic, text and scope. The target decides the route: none saves a new note, a
// retired one is refused, one this writer may change is replaced in place, and any other gets a
// proposal.
Result<json> knowledge_save(Hub& hub, const Chat& chat, const json& provenance, const json& arguments)
{
    TRY(check_knowledge_arguments(
        arguments, { "kind", "topic", "text", "body", "scope", "replaces" }, { "kind", "topic", "text" }));
    Db& db = *hub.db;
    TRY_ASSIGN(std::string kind_text, knowledge_text_arg(arguments, "kind"));
    TRY_ASSIGN(std::string kind, parse_note_kind(kind_text));
    TRY_ASSIGN(std::string topic_text, knowledge_text_arg(arguments, "topic"));
    TRY_ASSIGN(std::string topic, check_note_topic(topic_text));
    TRY_ASSIGN(std::string text_arg, knowledge_text_arg(arguments, "text"));
    TRY_ASSIGN(std::string text, check_note_text(text_arg));
    std::optional<std::string> body, scope;
    if (arguments.contains("body")) {
        TRY_ASSIGN(std::string raw, knowledge_text_arg(arguments, "body"));
        TRY_ASSIGN(body, check_note_body(raw));
    }
    if (arguments.contains("scope")) {
        TRY_ASSIGN(scope, knowledge_scope_arg(arguments, hub));
    }

    std::optional<MemoryNote> target;
    // A named note is read with a freshness refresh, which may leave a mark even if the save is
    // later refused. Without "replaces", an omitted scope is looked up as the empty string.
    if (arguments.contains("replaces")) {
        TRY_ASSIGN(std::int64_t replaces, knowledge_int_arg(arguments, "replaces"));
        TRY_ASSIGN(target, read_memory_note(db, replaces));
    } else {
        TRY_ASSIGN(target, find_duplicate_note(db, topic, text, scope.value_or("")));
    }

    // The target counts as prior for the evidence step when some of its content lives on: the text
    // is equal, or its non-empty body is omitted or repeated by the call. With old text "A" and
    // body "B", saving "C" without a body sets prior; saving "C" with body "D" does not.
    std::optional<MemoryNote> prior;
    if (target && (text == target->text || (!target->body.empty() && (!body || *body == target->body))))
        prior = target;

    SavedFields fields { kind, topic, text, provenance, "active", body, scope };
    MemoryNote written;
    if (!target) {
        TRY_ASSIGN(written, save_tool_note_tx(db, fields));
    } else if (target->status == "retired") {
        return fail("invalid", "Save a new note rather than replacing a retired note");
    } else if (writer_may_change_note(*target, 2)) {
        // Starts from a copy of the target so that fields the call does not set survive. An
        // omitted body or scope keeps the old value, while a body given as empty text replaces it
        // if check_note_body lets it through.
        MemoryNote updated = *target;
        updated.kind = kind;
        updated.topic = topic;
        updated.text = text;
        updated.source = provenance;
        if (body)
            updated.body = *body;
        if (scope)
            updated.scope = *scope;
        // The unmodified target goes along with the update. The 2 must equal the one given to
        // writer_may_change_note above, so that the check and the write speak for the same writer.
        TRY_ASSIGN(written, replace_memory_note(db, updated, *target, 2));
    } else {
        TRY_ASSIGN(written, propose_replacement(db, fields, *target));
    }

    // The note is written whatever happens to its evidence; a failure here is still reported.
    auto stored = store_note_evidence(db, written, prior, chat.id, chat.last_seq, {});
    // Looks at both the old and the new note, because a save can move a note out of a core kind as
    // well as into one. It runs before the evidence error is returned, since the note itself has
    // already been written.
    memory_changed(hub, { written.id }, (target && is_core_kind(*target)) || is_core_kind(written));
    if (!stored)
        return fail(std::move(stored).error());
    return json { { "note", note_to_json(*stored) } };
}

// The optional "note" argument is a remark, not a note id, and it is checked before the
// confirmation so that a bad remark leaves the note unconfirmed.
Result<json> knowledge_confirm(Hub& hub, const json& provenance, const json& arguments)
{
    TRY(check_knowledge_arguments(arguments, { "id", "note" }, { "id" }));
    TRY_ASSIGN(std::int64_t id, knowledge_int_arg(arguments, "id"));
    std::optional<std::string> remark;
    if (arguments.contains("note")) {
        TRY_ASSIGN(std::string raw, knowledge_text_arg(arguments, "note"));
        TRY_ASSIGN(remark, check_comment_text(raw));
    }
    TRY_ASSIGN(MemoryNote note, confirm_note_freshness(*hub.db, id, false, remark, provenance));
    memory_changed(hub, { id }, is_core_kind(note));
    return note_to_json(note);
}

// "dispute" defaults to false and must be a real boolean; text such as "true" is refused rather
// than read as a dispute. The same flag goes on to memory_changed.
Result<json> knowledge_comment(Hub& hub, const json& provenance, const json& arguments)
{
    TRY(check_knowledge_arguments(arguments, { "id", "text", "dispute" }, { "id", "text" }));
    TRY_ASSIGN(std::int64_t id, knowledge_int_arg(arguments, "id"));
    TRY_ASSIGN(std::string text, knowledge_text_arg(arguments, "text"));
    bool dispute = false;
    if (const json* value = find_field(arguments, "dispute")) {
        if (!value->is_boolean())
            return fail("invalid", "dispute must be true or false");
        dispute = value->get<bool>();
    }
    TRY_ASSIGN(std::int64_t comment_id, add_agent_comment(hub, id, text, provenance, dispute));
    memory_changed(hub, { id }, dispute);
    return json { { "commentId", comment_id } };
}

// The token is checked before the request is looked at, so a bad token learns nothing about which
// operations exist. The chat comes from the grant; no argument can name another one.
Result<json> run_knowledge_operation(Hub& hub, std::string_view token, const json& request)
{
    TRY_ASSIGN(KnowledgeGrant grant, authorize_knowledge_token(hub, token));
    TRY_ASSIGN(Chat chat, get_chat(hub, grant.chat_id));
    // Both stay null when absent. A missing or non-string name becomes an empty op and reaches the
    // final refusal, and null arguments are turned down by check_knowledge_arguments as not an
    // object.
    json name, arguments;
    if (request.is_object()) {
        if (const json* n = find_field(request, "name"))
            name = *n;
        if (const json* a = find_field(request, "arguments"))
            arguments = *a;
    }
    const std::string op = name.is_string() ? name.get<std::string>() : std::string();
    // Covers the three operations that store the agent's words, and runs before dispatch so that
    // nothing is written first. A new writing operation has to be added to this condition too.
    if ((op == "memory_save" || op == "memory_confirm" || op == "memory_comment")
        && acp::json_contains_secret(grant.redactor, arguments))
        return fail("invalid", "Knowledge cannot contain an agent credential");
    json provenance = knowledge_provenance(grant, chat);
    if (op == "memory_search")
        return knowledge_search(hub, chat, arguments);
    if (op == "memory_read")
        return knowledge_read(hub, arguments);
    if (op == "memory_save")
        return knowledge_save(hub, chat, provenance, arguments);
    if (op == "memory_confirm")
        return knowledge_confirm(hub, provenance, arguments);
    if (op == "memory_comment")
        return knowledge_comment(hub, provenance, arguments);
    return fail("invalid", "This token allows only knowledge search, read, save, confirm and comment");
}

json integer_schema()
{
    return json { { "type", "integer" }, { "minimum", 1 } };
}
json string_schema()
{
    return json { { "type", "string" } };
}

} // namespace

// Checks names only: unknown keys are refused before missing ones are reported, and a required key
// with a value of the wrong type passes here. The typed readers below refuse that value
// afterwards.
Result<void> check_knowledge_arguments(
    const json& arguments, const std::vector<std::string_view>& allowed, const std::vector<std::string_view>& required)
{
    if (!arguments.is_object())
        return fail("invalid", "Arguments must be an object");
    for (const auto& [key, value] : arguments.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return fail("invalid", "Unknown knowledge argument");
    for (auto name : required)
        if (!arguments.contains(std::string(name)))
            return fail("invalid", "Missing knowledge argument");
    return {};
}

// The upper bound is tested while the value is still unsigned, because 9223372036854775808 would
// not fit the signed id. Zero is refused as well, so ids start at 1.
Result<std::int64_t> knowledge_int_arg(const json& arguments, std::string_view name)
{
    auto n = uint_value(find_field(arguments, name));
    if (!n || *n < 1 || *n > static_cast<std::uint64_t>(INT64_MAX))
        return fail("invalid", std::string(name) + " must be a note id");
    return static_cast<std::int64_t>(*n);
}

// Refuses other JSON types instead of converting them, so the number 5 does not become "5". Empty
// text passes; limits on content are left to the caller's own checks.
Result<std::string> knowledge_text_arg(const json& arguments, std::string_view name)
{
    const json* value = find_field(arguments, name);
    if (!value || !value->is_string())
        return fail("invalid", std::string(name) + " must be text");
    return value->get<std::string>();
}

Result<std::string> knowledge_scope_arg(const json& arguments, Hub& hub)
{
    TRY_ASSIGN(std::string scope, knowledge_text_arg(arguments, "scope"));
    return check_note_scope(hub, scope);
}

// The flush runs whether the operation succeeded or failed, because a refused call may already
// have refreshed a note. A failed flush is only logged, so it cannot turn a finished save into an
// error that invites the agent to save again.
Result<json> handle_knowledge_call(Hub& hub, std::string_view token, const json& request)
{
    auto result = run_knowledge_operation(hub, token, request);
    // Reading a note may have found its evidence changed; announce that as the tools do.
    if (auto flushed = flush_freshness_changes(hub); !flushed)
        std::cerr << "knowledge events: " << flushed.error().code << ": " << flushed.error().message << "\n";
    // Titles are removed here, at the single exit, so that each operation's successful result
    // passes through it and a new operation needs no step of its own.
    if (result)
        strip_chat_titles(*result);
    return result;
}

// Search, confirm and comment reuse the hub's own tool definitions, so a change there also changes
// what outside agents are told. Read and save are described here with their own schemas.
json knowledge_tool_definitions()
{
    json tools = json::array();
    for (const auto& def : memory_tool_definitions())
        if (def.name == "memory_search" || def.name == "memory_confirm" || def.name == "memory_comment")
            tools.push_back(
                json { { "name", def.name }, { "description", def.description }, { "inputSchema", def.parameters } });
    tools.push_back(json { { "name", "memory_read" },
        { "description",
            "Read a shared note with its history, evidence, comments and freshness. Check stale notes before relying "
            "on them." },
        { "inputSchema",
            json { { "type", "object" }, { "properties", json { { "id", integer_schema() } } },
                { "required", json::array({ "id" }) }, { "additionalProperties", false } } } });
    // The properties and required lists mirror those knowledge_save passes to
    // check_knowledge_arguments; a field added to only one side is either refused or never
    // offered. The schema only informs the agent, and the handler checks every call again.
    tools.push_back(json { { "name", "memory_save" },
        { "description",
            "Save knowledge as an ACP agent's conclusion. Lower trust never silently changes the owner's words; "
            "replacements may wait for review. Never secrets." },
        { "inputSchema",
            json { { "type", "object" },
                { "properties",
                    json { { "kind",
                               json { { "type", "string" },
                                   { "enum", json::array({ "flavor", "decision", "knowledge", "lesson" }) } } },
                        { "topic", string_schema() }, { "text", string_schema() }, { "body", string_schema() },
                        { "scope", string_schema() }, { "replaces", integer_schema() } } },
                { "required", json::array({ "kind", "topic", "text" }) }, { "additionalProperties", false } } } });
    return tools;
}

} // namespace vindo::memory
