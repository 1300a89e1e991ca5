/*
 * Answers the memory calls a model makes during a turn, from argument checks to the text and
 * details handed back. The way in is memory_tool_owner: its call hook runs dispatch_memory_call
 * through run_blocking, which looks up the call id of the running row and picks a run function by
 * name. The run functions below check argument names before they touch the store, and comment and
 * confirm report through memory_changed once their write has succeeded. Failures travel as Result
 * values until the call hook turns them into an Outcome marked as an error. Nothing is kept here
 * between calls; shared state lives in the Hub.
 */
#include "memory/tools.hpp"

#include <algorithm>
#include <iostream>

#include "memory/attachment.hpp"
#include "memory/comments.hpp"
#include "memory/core.hpp"
#include "memory/freshness.hpp"
#include "memory/rules.hpp"
#include "memory/search.hpp"
#include "memory/sources.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::memory {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// Thirty days of kMsPerDay, not a calendar month.
constexpr std::int64_t kMonthMs = 2'592'000'000;

// Unknown properties are refused here and again by check_memory_tool_arguments, so a property
// added to a tool's schema must also go into the allowed list of the function that runs the tool.
json object_schema(json properties, std::vector<std::string> required)
{
    return json { { "type", "object" }, { "properties", std::move(properties) }, { "required", required },
        { "additionalProperties", false } };
}

// The minimum states the same bound that tool_note_id_arg enforces when the call arrives.
json note_id_schema()
{
    return json { { "type", "integer" }, { "minimum", 1 } };
}
json tool_string_schema()
{
    return json { { "type", "string" } };
}
json described(json schema, const char* description)
{
    schema["description"] = description;
    return schema;
}

// Says where in which chat a comment or confirmation was made. The seq key is present even when
// the position is unknown, with null as its value.
json chat_source(const ToolContext& context, const std::optional<std::int64_t>& seq)
{
    return json { { "chatId", context.chat.id }, { "seq", seq ? json(*seq) : json(nullptr) } };
}

// The order of the tests is the rule: an owner's authorship wins over the confirmed flag, and the
// flag wins over the recorded origin, so an agent's conclusion the owner confirmed reads
// "confirmed by the owner". A source that is no object, or has a missing or unfamiliar "from",
// falls through to "tool text".
std::string provenance_tag(const json& source)
{
    auto word = [&](std::string_view key) {
        const json* v = source.is_object() ? find_field(source, key) : nullptr;
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    const json* confirmed = source.is_object() ? find_field(source, "confirmed") : nullptr;
    if (word("by") == "owner")
        return "written by the owner";
    if (confirmed && confirmed->is_boolean() && confirmed->get<bool>())
        return "confirmed by the owner";
    std::string from = word("from");
    if (from == "owner")
        return "the owner's words";
    if (from == "agent")
        return "an agent's conclusion";
    if (from == "web")
        return "web text";
    return "tool text";
}

// Counts elapsed 24-hour periods, not calendar days: a note changed 23 hours ago is "today" even
// if midnight has passed since. An update time ahead of `now` is clamped to zero and also reads
// "today".
std::string age_text(std::int64_t updated_at, std::int64_t now)
{
    std::int64_t elapsed = std::max<std::int64_t>(0, now - updated_at);
    std::int64_t days = elapsed / kMsPerDay;
    if (days == 0)
        return "today";
    if (days == 1)
        return "yesterday";
    // Months start at 60 days, so the text never has to say "1 months": 59 days gives "59 days
    // ago", 60 gives "2 months ago", and 89 still gives 2 because the division rounds down.
    if (elapsed >= 2 * kMonthMs)
        return std::to_string(elapsed / kMonthMs) + " months ago";
    return std::to_string(days) + " days ago";
}

} // namespace

// These texts and schemas are what the model is told; the run functions check the arguments
// themselves. A tool's name has to agree with is_memory_tool and dispatch_memory_call, and the
// limit's range of 1 to 20 with the clamp in run_memory_search.
std::vector<engine::ToolDef> memory_tool_definitions()
{
    std::vector<engine::ToolDef> defs;
    defs.push_back({ "memory_search",
        "Search shared knowledge, with provenance and freshness. Check a note that is not fresh before relying on it, "
        "then memory_confirm it or correct it with memory_save and replaces. Notes in this chat's project come first.",
        object_schema(json { { "query", tool_string_schema() },
                          { "limit", json { { "type", "integer" }, { "minimum", 1 }, { "maximum", 20 } } } },
            { "query" }) });
    defs.push_back({ "memory_save",
        "Save one short note that should outlive this chat: the owner's taste (flavor), a decision with its reason "
        "(decision), a fact about their work or where something lives (knowledge), or a lesson. A near-duplicate on "
        "the same topic is updated instead; pass replaces to update a note you found. source: the owner's own words "
        "(owner), your own conclusion (agent), or text from a tool or file (tool) or a web page (web). Never save "
        "secrets.",
        object_schema(
            json {
                { "kind", json { { "type", "string" }, { "enum", { "flavor", "decision", "knowledge", "lesson" } } } },
                { "topic", described(tool_string_schema(), "A few words, e.g. \"Status updates\"") },
                { "text", described(tool_string_schema(), "The note itself; keep a decision's reason") },
                { "source", json { { "type", "string" }, { "enum", { "owner", "agent", "tool", "web" } } } },
                { "body", described(tool_string_schema(), "Optional longer Markdown") },
                { "scope", described(tool_string_schema(), "Empty for global, or project:<id>") },
                { "replaces", described(note_id_schema(), "Id of the note this one updates") },
            },
            { "kind", "topic", "text", "source" }) });
    defs.push_back({ "memory_confirm",
        "After checking a note's evidence, confirm its freshness. Does not change its words or trust. Only the owner "
        "can settle an open dispute.",
        object_schema(json { { "id", note_id_schema() }, { "note", tool_string_schema() } }, { "id" }) });
    defs.push_back({ "memory_comment",
        "Discuss a shared note. Set dispute true when it is questionable; the note is marked disputed for the owner's "
        "review.",
        object_schema(json { { "id", note_id_schema() }, { "text", tool_string_schema() },
                          { "dispute", json { { "type", "boolean" } } } },
            { "id", "text" }) });
    defs.push_back({ "memory_forget",
        "Retire a memory note that is wrong or no longer true, with the reason. A note in the owner's own words is "
        "retired only once the owner agrees.",
        object_schema(json { { "id", note_id_schema() }, { "reason", tool_string_schema() } }, { "id", "reason" }) });
    return defs;
}

// This list decides what reaches dispatch_memory_call, which relies on it and does not reject
// names by itself.
bool is_memory_tool(std::string_view name)
{
    return name == "memory_save" || name == "memory_search" || name == "memory_forget" || name == "memory_confirm"
        || name == "memory_comment";
}

// Checks key names, not value types: a key holding null counts as present, and the typed readers
// below deal with it. Unknown keys are reported before missing ones, so {"foo": 1} sent to
// memory_search fails on foo, not on the absent query.
Result<void> check_memory_tool_arguments(
    const json& arguments, const std::vector<std::string_view>& allowed, const std::vector<std::string_view>& required)
{
    if (!arguments.is_object())
        return fail("invalid", "Tool arguments must be an object");
    for (const auto& [key, value] : arguments.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return fail("invalid", "Unknown argument " + key);
    for (auto name : required)
        if (!arguments.contains(std::string(name)))
            return fail("invalid", "Missing argument " + std::string(name));
    return {};
}

Result<std::string> tool_text_arg(const json& arguments, std::string_view name)
{
    const json* value = find_field(arguments, name);
    if (!value || !value->is_string())
        return fail("invalid", std::string(name) + " must be a string");
    return value->get<std::string>();
}

// An absent or null id is a success with no value, which leaves it to the caller whether the id is
// required. Zero, negatives, fractions, strings and 3.0 are errors.
Result<std::optional<std::int64_t>> tool_note_id_arg(const json& arguments, std::string_view name)
{
    const json* value = find_field(arguments, name);
    if (!value || value->is_null())
        return std::optional<std::int64_t>();
    // The JSON library keeps unsigned and signed integers apart, so the unsigned case is tested
    // against INT64_MAX before the cast.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > 0
        && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return std::optional<std::int64_t>(static_cast<std::int64_t>(value->get<std::uint64_t>()));
    // is_number_integer is true for unsigned values too, so an id above INT64_MAX also gets here;
    // read as signed it turns negative, fails the test and ends in the error below.
    if (value->is_number_integer() && value->get<std::int64_t>() > 0)
        return std::optional<std::int64_t>(value->get<std::int64_t>());
    return fail("invalid", std::string(name) + " must be a note id");
}

// Builds one line per note, such as "#7 [decision] Status updates: Keep them short (the owner's
// words; disputed, waiting for the owner's call, 3 days ago; freshness: ...)". White space in the
// text is collapsed so that line breaks in it cannot split the line; a body follows below it as it
// stands.
std::string format_search_hit(const MemoryNote& note, std::int64_t now)
{
    std::string remark;
    if (note.status == "conflict")
        remark = "; disputed, waiting for the owner's call";
    else if (note.status == "review")
        remark = "; not confirmed by the owner yet";
    std::string line = "#" + std::to_string(note.id) + " [" + note.kind + "] " + note.topic + ": "
        + collapse_white_space(note.text) + " (" + provenance_tag(note.source) + remark + ", "
        + age_text(note.updated_at, now) + "; freshness: " + note.freshness;
    if (!note.freshness_reason.empty())
        line += " \u2014 " + note.freshness_reason;
    line += ")";
    if (!note.body.empty())
        line += "\n" + note.body;
    return line;
}

// Unlike the other tools it needs neither call id nor seq, because it records no source.
Result<Outcome> run_memory_search(const ToolContext& context, const json& arguments)
{
    TRY(check_memory_tool_arguments(arguments, { "query", "limit" }, { "query" }));
    TRY_ASSIGN(std::string raw, tool_text_arg(arguments, "query"));
    // Trimming comes before counting, so a query of blanks is refused as empty. The bounds count
    // characters, not bytes.
    std::string query(trim_unicode_space(raw));
    std::size_t chars = char_count(query);
    if (chars < 1 || chars > 500)
        return fail("invalid", "query must be 1 to 500 characters");
    std::int64_t limit = 8;
    // Out-of-range limits are pulled to the nearest bound instead of failing: 0 becomes 1 and 50
    // becomes 20. Without a usable number the default of 8 stands.
    if (auto n = uint_field(arguments, "limit"))
        limit = *n == 0 ? 1 : *n > 20 ? 20 : static_cast<std::int64_t>(*n);
    Hub& hub = *context.hub;
    // Notes under review or in dispute are searched as well as active ones; format_search_hit
    // attaches a remark to those two. The chat's project is passed along so that its notes can
    // come first.
    TRY_ASSIGN(std::vector<MemoryNote> hits,
        search_memory_notes(
            hub, query, std::nullopt, { "active", "review", "conflict" }, limit, context.chat.project_id));
    std::vector<std::int64_t> ids;
    for (const auto& note : hits)
        ids.push_back(note.id);
    // An error while marking the hits as used fails the whole search, although the hits were
    // already found.
    TRY(mark_notes_used(*hub.db, ids));
    if (hits.empty())
        return Outcome { "No notes match.", json { { "count", 0 }, { "ids", json::array() } }, false };
    std::string output;
    json notes = json::array();
    std::int64_t now = now_ms();
    for (const auto& note : hits) {
        if (!output.empty())
            output += "\n";
        output += format_search_hit(note, now);
        notes.push_back(note_to_json(note));
    }
    return Outcome { output, json { { "count", hits.size() }, { "ids", ids }, { "notes", notes } }, false };
}

// Adds the comment as "agent" and, with dispute set, passes the dispute on in the same
// insert_comment call, so both belong to one transaction.
Result<Outcome> run_memory_comment(
    const ToolContext& context, const std::string& call_id, const json& arguments, std::optional<std::int64_t> call_seq)
{
    TRY(check_memory_tool_arguments(arguments, { "id", "text", "dispute" }, { "id", "text" }));
    TRY_ASSIGN(std::optional<std::int64_t> id, tool_note_id_arg(arguments, "id"));
    // The key check lets {"id": null} through, and tool_note_id_arg reads it as no id, so it is
    // caught here.
    if (!id)
        return fail("invalid", "Missing id");
    TRY_ASSIGN(std::string text, tool_text_arg(arguments, "text"));
    bool dispute = false;
    if (const json* d = find_field(arguments, "dispute")) {
        if (!d->is_boolean())
            return fail("invalid", "dispute must be true or false");
        dispute = d->get<bool>();
    }
    Hub& hub = *context.hub;
    // Collected before the writer transaction opens; of the result, just the seq is used, for the
    // comment's source.
    TRY_ASSIGN(ChatSources sources, collect_chat_sources(hub, context.chat, call_id, call_seq));
    TRY_ASSIGN(std::int64_t comment_id, with_transaction(*hub.db, [&](DbConn& conn) {
        return insert_comment(conn, *id, "agent", text, chat_source(context, sources.seq), std::nullopt, dispute);
    }));
    // Reached after the transaction succeeded, so a failed insert announces nothing. The note
    // itself is not loaded here, so the flag that run_memory_confirm takes from is_core_kind is
    // simply true.
    memory_changed(hub, { *id }, true);
    return Outcome { "Added comment to note #" + std::to_string(*id) + ".",
        json { { "commentId", comment_id }, { "id", *id } }, false };
}

// Renews a note's freshness, optionally with a remark, and returns the freshness the stored note
// ends up with.
Result<Outcome> run_memory_confirm(
    const ToolContext& context, const std::string& call_id, const json& arguments, std::optional<std::int64_t> call_seq)
{
    TRY(check_memory_tool_arguments(arguments, { "id", "note" }, { "id" }));
    TRY_ASSIGN(std::optional<std::int64_t> id, tool_note_id_arg(arguments, "id"));
    if (!id)
        return fail("invalid", "Missing id");
    std::optional<std::string> message;
    // The remark goes through check_comment_text before the store is touched, so a bad one leaves
    // the note unconfirmed. A null remark is an error, not an omitted one.
    if (arguments.contains("note")) {
        TRY_ASSIGN(std::string note_text, tool_text_arg(arguments, "note"));
        TRY_ASSIGN(message, check_comment_text(note_text));
    }
    Hub& hub = *context.hub;
    TRY_ASSIGN(ChatSources sources, collect_chat_sources(hub, context.chat, call_id, call_seq));
    TRY_ASSIGN(
        MemoryNote note, confirm_note_freshness(*hub.db, *id, false, message, chat_source(context, sources.seq)));
    memory_changed(hub, { *id }, is_core_kind(note));
    return Outcome { "Confirmed freshness of note #" + std::to_string(*id) + ".",
        json { { "freshness", note.freshness }, { "id", *id } }, false };
}

namespace {

// The call id of the running row at `seq`, read from its body.
std::string call_id_at(Hub& hub, const std::string& chat_id, std::int64_t seq)
{
    auto body = with_reader(*hub.db, [&](DbConn& conn) -> Result<std::string> {
        TRY_ASSIGN(Statement st, conn.cached("SELECT body FROM rows WHERE chat_id=?1 AND seq=?2"));
        st.bind(1, chat_id).bind(2, seq);
        TRY(st.step_row());
        return st.text(0);
    });
    // A row that cannot be read, or a body that is not a JSON object, gives an empty id rather
    // than an error. The callers still pass the seq, by which the row can be found.
    if (!body)
        return {};
    auto parsed = parse_json(*body);
    return parsed && parsed->is_object() ? string_field(*parsed, "callId") : std::string();
}

// Expects a name that is_memory_tool accepted.
Result<Outcome> dispatch_memory_call(const engine::ToolCallInput& input)
{
    const ToolContext& context = input.context;
    std::optional<std::int64_t> seq;
    // A seq of zero or less means the running row is unknown; then no row is read and the call id
    // stays empty.
    if (input.seq > 0)
        seq = input.seq;
    std::string call_id = seq ? call_id_at(*context.hub, context.chat.id, *seq) : std::string();
    if (input.name == "memory_search")
        return run_memory_search(context, input.arguments);
    if (input.name == "memory_save")
        return run_memory_save(context, call_id, input.arguments, seq);
    if (input.name == "memory_confirm")
        return run_memory_confirm(context, call_id, input.arguments, seq);
    if (input.name == "memory_comment")
        return run_memory_comment(context, call_id, input.arguments, seq);
    // What is left must be memory_forget. A new memory tool needs its own branch above, or its
    // calls would run as a forget.
    return run_memory_forget(context, call_id, input.arguments, seq);
}

} // namespace

engine::ToolOwner memory_tool_owner()
{
    engine::ToolOwner owner;
    owner.name = "memory";
    owner.order = 30;
    owner.handles = [](std::string_view name) { return is_memory_tool(name); };
    owner.definitions = [](const ToolContext&) { return memory_tool_definitions(); };
    // The definitions do not depend on the context, so one constant key fits every turn.
    owner.definitions_key = [](const ToolContext&) { return std::string("same"); };
    owner.instructions = [](const ToolContext& context, const std::vector<std::string>& offered) -> std::string {
        // The core's closing hint names these two tools, so it only goes out when they are offered.
        auto has
            = [&](std::string_view name) { return std::find(offered.begin(), offered.end(), name) != offered.end(); };
        if (!context.hub || !has("memory_search") || !has("memory_save"))
            return {};
        return memory_core_text(*context.hub);
    };
    owner.call = [](engine::ToolCallInput input) -> awaitable<Outcome> {
        auto hub = input.context.hub;
        // The lambda refers to `input` and `hub` in this coroutine's frame, so it has to be
        // awaited here and not detached.
        auto ran = co_await run_blocking([&]() -> Result<Outcome> {
            auto result = dispatch_memory_call(input);
            // Runs after a failed call as well as a successful one. Its own failure is logged and
            // does not replace the tool's result, since the call's work is already done by then.
            auto flushed = flush_freshness_changes(*hub);
            if (!flushed)
                std::cerr << "knowledge events: " << flushed.error().code << ": " << flushed.error().message << "\n";
            return result;
        });
        // An error from run_blocking and one from the tool land in the same Result, so the check
        // below covers both.
        Result<Outcome> result = ran ? std::move(*ran) : Result<Outcome>(fail(std::move(ran).error()));
        // The error goes back as an ordinary Outcome with its last field true: the message is the
        // text and the code sits in the details.
        if (!result)
            co_return Outcome { result.error().message, json { { "code", result.error().code } }, true };
        // Works on the structured details, not the output text. The error path skips it because
        // its details hold nothing but a code.
        strip_chat_titles(result->details);
        co_return std::move(*result);
    };
    return owner;
}

} // namespace vindo::memory
