// Chat, project and search operations of the client API.

#include <atomic>
#include <cstdio>
#include <map>

#include "api/connection_ops.hpp"
#include "api/dispatcher.hpp"
#include "api/engine_ops.hpp"
#include "api/operations.hpp"
#include "engine/accounting.hpp"
#include "engine/chat_control.hpp"
#include "engine/outside_engines.hpp"
#include "engine/registry.hpp"
#include "skills/skills.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/db.hpp"
#include "store/engine_word.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "store/lifecycle.hpp"
#include "store/projects.hpp"
#include "store/rows.hpp"
#include "store/search.hpp"
#include "util/text_buffers.hpp"
#include "util/unavailable.hpp"

namespace vindo::server {

namespace {

constexpr std::int64_t kPageBudget = 4'194'304;
constexpr std::int64_t kDefaultPage = 120;

json hits_json(const std::vector<SearchHit>& hits)
{
    json out = json::array();
    for (const auto& hit : hits)
        out.push_back(search_hit_to_json(hit));
    return out;
}

// Reads a counter from the usage object, or nothing when it is missing, is not an integer or does
// not fit in 64 signed bits. The json library counts unsigned numbers as integers too, so the
// signed case has to rule them out before the range of the unsigned one is checked.
std::optional<std::int64_t> usage_int(const json& usage, const char* key)
{
    if (!usage.is_object())
        return std::nullopt;
    auto it = usage.find(key);
    if (it == usage.end())
        return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned())
        return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

// "chat.updated" on the sidebar and the chat's own topic.
void publish_chat_json(Hub& hub, const std::string& id, const json& chat)
{
    // The copy matters: callers return the same `chat` object as their reply, which keeps
    // "running", while the event goes out without it.
    json payload = chat;
    payload.erase("running");
    publish_event(*hub.bus, { "sidebar", "chat:" + id }, "chat.updated", json { { "chat", std::move(payload) } });
}

} // namespace

// The chat as clients see it: the stored fields plus live state from the engine. Without an engine
// "running" is false and the stored status stands. A field added here also has to be written by
// op_chats_list_text, at its place in the key order.
json chat_json(Hub& hub, const Chat& chat)
{
    json out = chat_to_json(chat);
    out["running"] = hub.engine ? is_chat_running(*hub.engine, chat.id) : false;
    if (hub.engine)
        out["status"] = shown_chat_status(*hub.engine, chat.id, chat.status);
    out["waiting"] = engine::chat_waiting(hub, chat);
    return out;
}

// An empty title counts as none given. A chat titled "Plan" becomes "Fork of Plan", and an
// untitled one "Fork of chat".
std::string fork_title(const std::optional<std::string>& given, const Chat& chat)
{
    if (given && !given->empty())
        return *given;
    return "Fork of " + (chat.title.empty() ? std::string("chat") : chat.title);
}

// The exact sum of two stored counts: counts taken "as they are" may lie anywhere in 64 bits.
std::string sum_text(std::int64_t a, std::int64_t b)
{
    // The sum is taken in 128 bits because two large counts can leave the 64-bit range:
    // 9223372036854775807 + 1 gives 9223372036854775808 here, where a 64-bit sum would overflow.
    __int128 sum = static_cast<__int128>(a) + b;
    const bool negative = sum < 0;
    std::string digits;
    // Digits come out lowest first and are reversed at the end. The remainder of a negative number
    // is negative, so its sign is flipped per digit instead of negating the sum: -12 yields '2',
    // '1', then '-', and reads "-12". Testing after the body lets a sum of 0 still produce "0".
    do {
        const int digit = static_cast<int>(sum % 10);
        digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
        sum /= 10;
    } while (sum != 0);
    if (negative)
        digits.push_back('-');
    return std::string(digits.rbegin(), digits.rend());
}

// Input 1200 with 1000 cached and output 300 gives "1200 input (1000 cached), 300 output, 1500
// total". The cached and reasoning counts are shown in brackets and are not added to the total. If
// input or output is missing, no partial figures are given.
std::string chat_token_text(const json& usage)
{
    auto input = usage_int(usage, "input");
    auto output = usage_int(usage, "output");
    if (!input || !output)
        return "not reported";
    std::string text = std::to_string(*input) + " input";
    if (auto cached = usage_int(usage, "cachedInput"); cached && *cached > 0)
        text += " (" + std::to_string(*cached) + " cached)";
    text += ", " + std::to_string(*output) + " output";
    if (auto reasoning = usage_int(usage, "reasoning"); reasoning && *reasoning > 0)
        text += " (" + std::to_string(*reasoning) + " reasoning)";
    text += ", " + sum_text(*input, *output) + " total";
    return text;
}

// The cost is shown only when at least one request reported one. With 3 reported out of 5 requests
// the text ends in "reported for 3 of 5 requests", which tells the reader that the sum may not
// cover the rest.
std::string chat_cost_text(const Chat& chat)
{
    auto reported = usage_int(chat.usage, "reported");
    if (!reported || *reported <= 0)
        return "not reported";
    auto requests = usage_int(chat.usage, "requests").value_or(0);
    return engine::format_dollars(chat.spend_micros) + " reported for " + std::to_string(*reported) + " of "
        + std::to_string(requests) + " requests";
}

// Nothing can be escaped inside single quotes in a shell, so each quote closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_single_quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Text a user can paste elsewhere to point at this chat: its title and id, the database file, a
// read-only sqlite3 command that prints its rows in order, and its token and cost lines.
std::string chat_reference_text(Hub& hub, const Chat& chat)
{
    std::string db_path = hub.home.empty() || hub.home.back() != '/' ? hub.home + "/hub.db" : hub.home + "hub.db";
    // The id goes inside an SQL literal that itself sits in a double-quoted shell argument.
    // Keeping only ASCII letters, digits and '-' means that no quote, dollar sign or backslash can
    // end either of them early.
    std::string safe_id;
    for (char c : chat.id)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
            safe_id += c;
    std::string title = chat.title.empty() ? "New chat" : chat.title;
    return "Vindo Hub chat \"" + title + "\" (id " + chat.id + ")\n" + "Database: " + db_path + "\n"
        + "Read it: sqlite3 -readonly " + shell_single_quoted(db_path)
        + " \"SELECT seq, kind, status, body FROM rows WHERE chat_id='" + safe_id + "' ORDER BY seq\"\n"
        + "Tokens: " + chat_token_text(chat.usage) + "\n" + "Cost: " + chat_cost_text(chat);
}

// Turns a send request into one fixed shape, so later code finds "images", "skills", "steer" and
// "text" present. A text that is not a string becomes "", and an "images" value that is not an
// array counts as none, but one bad element inside the array refuses the whole message.
Result<json> check_chat_send(Hub& hub, const json& request)
{
    TRY_ASSIGN(auto id, required_string_field(request, "chatId"));
    std::string text;
    if (auto it = request.find("text"); it != request.end() && it->is_string())
        text = it->get<std::string>();
    json images = json::array();
    if (auto it = request.find("images"); it != request.end() && it->is_array()) {
        static const char* kPrefixes[] = { "data:image/png;base64,", "data:image/gif;base64,",
            "data:image/jpeg;base64,", "data:image/webp;base64," };
        for (const auto& image : *it) {
            bool ok = false;
            if (image.is_object()) {
                auto url = image.find("dataUrl");
                if (url != image.end() && url->is_string()) {
                    // Only the start of the data URL is compared, and it is case-sensitive. The
                    // base64 data after it is not decoded here.
                    const auto& s = url->get_ref<const std::string&>();
                    for (auto prefix : kPrefixes)
                        if (s.starts_with(prefix))
                            ok = true;
                }
            }
            if (!ok)
                return fail("invalid", "Images must be PNG, JPEG, GIF or WebP");
            images.push_back(image);
        }
    }
    json skills = json::array();
    // The chat's skills are listed only when the message selects some, so an ordinary message does
    // not pay for the lookup. The selection is resolved against this chat's own list.
    if (auto it = request.find("skills"); it != request.end() && it->is_array() && !it->empty()) {
        TRY_ASSIGN(auto available, list_chat_skills(hub, id));
        TRY_ASSIGN(skills, resolve_skill_selection(available, *it));
    }
    return json { { "chatId", id }, { "images", images }, { "skills", skills },
        { "steer", flag_field(request, "steer") }, { "text", text } };
}

Result<json> op_skills_list(Hub& hub, const json& request)
{
    TRY_ASSIGN(auto id, required_string_field(request, "chatId"));
    TRY_ASSIGN(auto skills, list_chat_skills(hub, id));
    json out = json::array();
    for (const auto& skill : skills)
        out.push_back(skills_json(skill));
    return out;
}

// Returns the list as json for callers that put it inside a larger object, as op_state does.
// op_chats_list_text writes the list as text instead.
Result<json> op_chats_list(Hub& hub, const json& request)
{
    TRY_ASSIGN(auto chats, list_chats(hub, flag_field(request, "archived")));
    json out = json::array();
    for (const auto& chat : chats)
        out.push_back(chat_json(hub, chat));
    return out;
}

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// True when `text` is an object of integer members exactly as dump_json writes one (keys of
// letters, digits and '_' in ascending order, integers without leading zeros, no spaces): parsing
// and writing it again would give the same bytes, so the stored text can go out as it is.
bool is_plain_counter_object(std::string_view text)
{
    if (text.size() < 2 || text.front() != '{' || text.back() != '}')
        return false;
    if (text.size() == 2)
        return true;
    std::string_view previous;
    std::size_t i = 1;
    // The index needs no bound check at the top of each round. The last byte is known to be '}',
    // which none of the steps accept as a quote, colon, digit or comma, so `i` can reach that byte
    // but not pass it.
    for (;;) {
        if (text[i] != '"')
            return false;
        const std::size_t key_start = ++i;
        while (i < text.size()
            && (is_digit(text[i]) || text[i] == '_' || (text[i] >= 'a' && text[i] <= 'z')
                || (text[i] >= 'A' && text[i] <= 'Z')))
            ++i;
        std::string_view key = text.substr(key_start, i - key_start);
        // The first key starts at index 2 and has nothing to be compared with. Each later key must
        // be greater than the one before, which refuses repeated keys as well: {"a":1,"b":2}
        // passes, while {"b":1,"a":2} and {"a":1,"a":2} do not.
        if (i + 1 >= text.size() || text[i] != '"' || text[i + 1] != ':' || (key_start > 2 && key <= previous))
            return false;
        previous = key;
        i += 2;
        if (text[i] == '-')
            ++i;
        // `digits` is the place after an optional minus, so the byte before it is either '-' or
        // the colon. The check below uses that byte to tell "-0", which is refused, from "0",
        // which is accepted.
        const std::size_t digits = i;
        while (i < text.size() && is_digit(text[i]))
            ++i;
        // Up to 18 digits always reads back as the same 64-bit integer; "-0" reads back as 0.
        const std::size_t n = i - digits;
        if (n == 0 || n > 18 || (n > 1 && text[digits] == '0') || (text[digits - 1] == '-' && text[digits] == '0'))
            return false;
        // The number ended at the closing brace that was checked on entry, so the whole text has
        // been read.
        if (i == text.size() - 1)
            return true;
        if (text[i] != ',')
            return false;
        ++i;
    }
}

void write_opt_text(JsonWriter& out, const Statement& row, int col)
{
    if (row.is_null(col))
        out.null();
    else
        out.string(row.text_view(col));
}

} // namespace

// Lists chats like op_chats_list but writes each database row straight into the reply text,
// without building a json object per chat. The engine fills in "running", "status" and "waiting".
// A new key must go in at its sorted place, and chat_json needs it too.
Result<std::string> op_chats_list_text(Hub& hub, const json& request)
{
    // The text is sized from the last list of the same kind, plus room for the reply's head. A
    // string that grows by doubling gets fresh memory at each step, and for a list of megabytes the
    // first touch of fresh pages costs more than writing the text; the buffer of a large list is
    // kept once its reply is sent and written into again (text_buffers.hpp).
    static std::atomic<std::size_t> last_size[2] = { 0, 0 };
    const bool archived = flag_field(request, "archived");
    const std::size_t expected = last_size[archived].load(std::memory_order_relaxed);
    // An eighth more than last time plus 4096 leaves room for growth: after a list of 80000 bytes
    // the buffer is asked to hold 94096. The size is only a hint, so relaxed atomics are enough; a
    // stale value can cost a reallocation but cannot change the text.
    std::string text = take_text_buffer(expected + expected / 8 + 4096);
    JsonWriter out(text);
    // The transparent comparison lets the map be searched with a string_view, so a std::string is
    // built only when an engine word is first seen. A lookup that finds no driver is kept as null
    // and is not repeated either.
    std::map<std::string, std::shared_ptr<const engine::OutsideEngine>, std::less<>> drivers;
    bool first = true;
    out.raw("[");
    // The keys in the sorted order in which chat_json's object serialises.
    TRY(scan_chats(hub, archived, [&](const Statement& row) {
        const std::string_view id = row.text_view(kChatId);
        out.raw(first ? "{\"activityAt\":" : ",{\"activityAt\":");
        first = false;
        out.integer(row.int64(kChatActivityAt));
        out.raw(",\"archived\":");
        out.boolean(row.int64(kChatArchived) != 0);
        out.raw(",\"connectionId\":");
        write_opt_text(out, row, kChatConnectionId);
        out.raw(",\"createdAt\":");
        out.integer(row.int64(kChatCreatedAt));
        out.raw(",\"draft\":");
        out.string(row.text_view(kChatDraft));
        out.raw(",\"effort\":");
        write_opt_text(out, row, kChatEffort);
        const std::string_view engine_word = row.text_view(kChatEngine);
        out.raw(",\"engine\":");
        out.string(engine_word);
        out.raw(",\"id\":");
        out.string(id);
        out.raw(",\"lastSeq\":");
        out.integer(row.int64(kChatLastSeq));
        out.raw(",\"limitMicros\":");
        if (row.is_null(kChatLimitMicros))
            out.null();
        else
            out.integer(row.int64(kChatLimitMicros));
        out.raw(",\"mode\":");
        out.string(row.text_view(kChatMode));
        out.raw(",\"model\":");
        write_opt_text(out, row, kChatModel);
        out.raw(",\"parentId\":");
        write_opt_text(out, row, kChatParentId);
        out.raw(",\"pinned\":");
        out.boolean(row.int64(kChatPinned) != 0);
        out.raw(",\"projectId\":");
        write_opt_text(out, row, kChatProjectId);
        out.raw(",\"readSeq\":");
        out.integer(row.int64(kChatReadSeq));
        // The engine's registry is keyed by std::string: one key per row, built once.
        const std::string chat_id(id);
        out.raw(",\"running\":");
        out.boolean(hub.engine ? is_chat_running(*hub.engine, chat_id) : false);
        out.raw(",\"spendMicros\":");
        out.integer(row.int64(kChatSpendMicros));
        out.raw(",\"status\":");
        if (hub.engine)
            out.string(shown_chat_status(*hub.engine, chat_id, std::string(row.text_view(kChatStatus))));
        else
            out.string(row.text_view(kChatStatus));
        out.raw(",\"taskName\":");
        write_opt_text(out, row, kChatTaskName);
        out.raw(",\"title\":");
        out.string(row.text_view(kChatTitle));
        out.raw(",\"titleState\":");
        out.string(row.text_view(kChatTitleState));
        out.raw(",\"updatedAt\":");
        out.integer(row.int64(kChatUpdatedAt));
        out.raw(",\"usage\":");
        const std::string_view usage = row.text_view(kChatUsage);
        // Plain counters are copied byte for byte. Other text is parsed and written again, and if
        // it does not parse or is not an object the reply gets {}, so a damaged row cannot break
        // the surrounding list.
        if (is_plain_counter_object(usage)) {
            out.raw(usage);
        } else {
            auto parsed = parse_json(usage);
            out.value(parsed && parsed->is_object() ? *parsed : json::object());
        }
        out.raw(",\"waiting\":");
        // Chats of the hub's own engine have no driver; an outside engine's driver is looked up
        // once per engine word.
        std::shared_ptr<const engine::OutsideEngine> driver;
        // "waiting" stays null unless there is an engine, the chat runs on an outside one, and
        // that engine's driver offers a waiting function.
        if (hub.engine && engine_word != "vindo") {
            auto it = drivers.find(engine_word);
            if (it == drivers.end())
                it = drivers.emplace(std::string(engine_word), engine::outside_engine_for(*hub.engine, engine_word))
                         .first;
            driver = it->second;
        }
        if (driver && driver->waiting)
            out.value(driver->waiting(hub, chat_id));
        else
            out.null();
        out.raw("}");
    }));
    out.raw("]");
    // Reached only when the scan succeeded, so a list that failed halfway does not shrink the next
    // estimate. Archived and current lists are remembered separately because their sizes can
    // differ widely.
    last_size[archived].store(text.size(), std::memory_order_relaxed);
    return text;
}

Result<json> op_chat_get(Hub& hub, const json& request)
{
    TRY_ASSIGN(auto id, required_string_field(request, "chatId"));
    TRY_ASSIGN(auto chat, get_chat(hub, id));
    return chat_json(hub, chat);
}

// Passes the optional positions "before", "after" and "around" on as given; page_rows_text decides
// how they combine. Without a "limit" field the page asks for 120 rows.
Result<std::string> op_chat_page(std::shared_ptr<Hub> hub, const json& request)
{
    TRY_ASSIGN(auto id, required_string_field(request, "chatId"));
    auto before = signed_field(request, "before");
    auto after = signed_field(request, "after");
    auto around = signed_field(request, "around");
    std::int64_t limit = kDefaultPage;
    // The field is unsigned while the page limit is signed. A value such as 9223372036854775808 is
    // cut to INT64_MAX, since a plain cast would make it negative.
    if (auto l = unsigned_field(request, "limit"))
        limit = *l > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*l);
    // Written from the stored text: a long reply's row is never parsed and printed again.
    return page_rows_text(*hub->db, id, before, after, around, limit, kPageBudget);
}

Result<json> op_chat_search(std::shared_ptr<Hub> hub, const json& request)
{
    TRY_ASSIGN(auto id, required_string_field(request, "chatId"));
    TRY_ASSIGN(auto query, required_string_field(request, "query"));
    TRY_ASSIGN(auto hits, search_chat_rows(*hub->db, id, query, 2000));
    return hits_json(hits);
}

Result<json> op_search_all(std::shared_ptr<Hub> hub, const json& request)
{
    TRY_ASSIGN(auto query, required_string_field(request, "query"));
    TRY_ASSIGN(auto hits, search_rows(*hub->db, query, 50));
    return hits_json(hits);
}

// Gathers what a client needs to draw its first screen in one reply. If one of the three lists
// cannot be read the whole operation fails, so a client does not mistake a missing list for an
// empty one.
Result<json> op_state(Hub& hub)
{
    // The empty request carries no "archived" flag, so this is the same list a client gets when it
    // leaves the flag out.
    TRY_ASSIGN(auto chats, op_chats_list(hub, json::object()));
    TRY_ASSIGN(auto projects, list_projects(hub));
    TRY_ASSIGN(auto connections, engine::list_connections_with_keys(hub));
    json project_list = json::array();
    for (const auto& project : projects)
        project_list.push_back(project_to_json(project));
    json connection_list = json::array();
    // A connection goes out with a flag saying whether a key is stored for it. The key itself is
    // not read here.
    for (const auto& [connection, has_key] : connections)
        connection_list.push_back(connection_to_json(connection, has_key));
    return json { { "chats", std::move(chats) }, { "connections", std::move(connection_list) },
        { "projects", std::move(project_list) } };
}

namespace {

// The setting that remembers the last model and effort picked on a connection, for example
// "choice:c1". op_chat_update writes it and op_chat_create reads it, so both must build the name
// here.
std::string choice_key(const std::string& connection_id)
{
    return "choice:" + connection_id;
}

// The text of a stored choice field, else nothing.
std::optional<std::string> choice_text(const std::optional<json>& choice, const char* key)
{
    if (!choice || !choice->is_object())
        return std::nullopt;
    auto it = choice->find(key);
    if (it == choice->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

// Creates a chat and announces it. The engine, project and connection are checked first, so a
// refused request stores nothing and sends no event.
Result<json> op_chat_create(Hub& hub, const json& request)
{
    std::string engine = "vindo";
    if (auto it = request.find("engine"); it != request.end()) {
        if (!it->is_string())
            return fail("invalid", "engine must be a string");
        engine = it->get<std::string>();
    }
    TRY(validate_engine(engine));
    TRY(engine::check_new_chat_engine(hub, engine));
    auto project_id = optional_string_field(request, "projectId");
    // Looked up only to prove that the project exists; the result is dropped and its error, if
    // there is one, becomes the reply. The connection below is handled the same way.
    if (project_id)
        TRY(get_project(hub, *project_id));
    auto connection_id = optional_string_field(request, "connectionId");
    if (connection_id)
        TRY(get_connection(hub, *connection_id));
    std::optional<json> choice;
    // The remembered choice applies only when the request mentions neither field. A request that
    // names a model alone does not get an effort that was picked for another model, and an
    // explicit null still counts as mentioned, so a client can ask for no model.
    if (connection_id && !request.contains("model") && !request.contains("effort")) {
        TRY_ASSIGN(choice, get_setting(hub, choice_key(*connection_id)));
    }
    NewChat input;
    input.engine = engine;
    input.project_id = project_id;
    input.connection_id = connection_id;
    input.model = optional_string_field(request, "model");
    if (!input.model)
        input.model = choice_text(choice, "model");
    input.effort = optional_string_field(request, "effort");
    if (!input.effort)
        input.effort = choice_text(choice, "effort");
    input.mode = optional_string_field(request, "mode").value_or("edit");
    input.title = optional_string_field(request, "title").value_or("");
    TRY_ASSIGN(auto chat, create_chat(hub, input));
    auto out = chat_json(hub, chat);
    publish_chat_json(hub, chat.id, out);
    return out;
}

// Applies the "fields" object to a chat and announces the result. Without that object update_chat
// is handed null and decides what to answer.
Result<json> op_chat_update(Hub& hub, const json& request)
{
    TRY_ASSIGN(auto id, required_string_field(request, "chatId"));
    json patch = request.contains("fields") ? request["fields"] : json(nullptr);
    // A missing project or connection is named, rather than failing in the database's own words.
    if (patch.is_object()) {
        if (auto it = patch.find("projectId"); it != patch.end() && it->is_string())
            TRY(get_project(hub, it->get<std::string>()));
        if (auto it = patch.find("connectionId"); it != patch.end() && it->is_string())
            TRY(get_connection(hub, it->get<std::string>()));
    }
    TRY_ASSIGN(auto chat, update_chat(hub, id, patch));
    // The patch tells whether the user picked something, but the values come from the updated
    // chat: changing only the effort stores the new effort together with the model the chat
    // already had. Chats with a parent are left out, so they do not change the default for new
    // chats.
    bool chose = patch.is_object() && (patch.contains("model") || patch.contains("effort"));
    if (chose && !chat.parent_id && chat.connection_id) {
        json remembered = { { "effort", chat.effort ? json(*chat.effort) : json(nullptr) },
            { "model", chat.model ? json(*chat.model) : json(nullptr) } };
        TRY(put_setting(hub, choice_key(*chat.connection_id), remembered));
    }
    auto out = chat_json(hub, chat);
    publish_chat_json(hub, chat.id, out);
    return out;
}

// The order matters: the chat is stopped, its processes are ended and the outside engine forgets
// it before its rows are deleted. If stopping fails nothing is removed, and clients hear of the
// deletion only once the database has done it.
Result<json> op_chat_delete(Hub& hub, const json& request)
{
    TRY_ASSIGN(auto id, required_string_field(request, "chatId"));
    TRY(stop_chat(hub.engine, id));
    end_chat_family_processes(hub, id);
    engine::forget_outside_chat(hub, id);
    TRY(delete_chat(hub, id));
    publish_event(*hub.bus, { "sidebar" }, "chat.deleted", json { { "chatId", id } });
    return json(nullptr);
}

// Copies a chat up to a chosen row into a new one, which is then announced like a freshly created
// chat.
Result<json> op_chat_fork(Hub& hub, const json& request)
{
    TRY_ASSIGN(auto id, required_string_field(request, "chatId"));
    TRY_ASSIGN(auto chat, get_chat(hub, id));
    if (chat.engine.starts_with("acp:"))
        return fail("invalid", "ACP agents can't fork a conversation yet");
    auto seq = signed_field(request, "seq");
    if (!seq)
        return fail("invalid", "Missing seq");
    // Row numbers start at 1, so a chat whose last row is 7 accepts 1 to 7 and refuses 0 and 8. A
    // chat without rows has nothing to fork from, and every number is refused.
    if (*seq < 1 || *seq > chat.last_seq)
        return fail("invalid", "That row is not in this chat");
    TRY_ASSIGN(auto forked, fork_chat(hub, chat, *seq, fork_title(optional_string_field(request, "title"), chat)));
    auto out = chat_json(hub, forked);
    publish_chat_json(hub, forked.id, out);
    return out;
}

Result<json> op_chat_reference(Hub& hub, const json& request)
{
    TRY_ASSIGN(auto id, required_string_field(request, "chatId"));
    TRY_ASSIGN(auto chat, get_chat(hub, id));
    return json { { "text", chat_reference_text(hub, chat) } };
}

Result<json> op_projects_add(Hub& hub, const json& request)
{
    TRY_ASSIGN(auto path, required_string_field(request, "path"));
    TRY_ASSIGN(auto project, create_project(hub, path, optional_string_field(request, "name")));
    return project_to_json(project);
}

Result<json> op_projects_remove(Hub& hub, const json& request)
{
    TRY_ASSIGN(auto id, required_string_field(request, "id"));
    TRY(delete_project(hub, id));
    return json(nullptr);
}

} // namespace vindo::server
