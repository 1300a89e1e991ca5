/*
 * Reads one journal line into a typed message or compaction record. Each reader first parses the
 * whole line into a JSON object, then pulls the listed keys out through a Fields object and
 * ignores other keys. Fields writes a type fault into an error string that belongs to the reader,
 * and the reader returns that text as its failure. Nothing is kept between calls, so lines can be
 * read in any order.
 */
#include "import/journal_records.hpp"

#include <utility>

namespace vindo::import {

namespace {

// Typed reading of a whole record's JSON value; the first fault ends it.
class Fields {
public:
    // Keeps references to the object and the error string, so both must outlive it. The path is a
    // ready prefix that ends in a dot, such as "message.", or is empty at the top level.
    Fields(const json& obj, std::string path, std::string& error)
        : obj_(obj)
        , path_(std::move(path))
        , error_(error)
    {
    }

    // False means a type fault, with the error already written. An absent or null key returns true
    // and leaves the output as it was, which lets callers chain reads with &&.
    bool str(std::string_view key, std::optional<std::string>& out)
    {
        const json* v = present(key);
        if (!v)
            return true;
        if (!v->is_string())
            return fault(*v, "a string", key);
        out = v->get<std::string>();
        return true;
    }
    bool number(std::string_view key, std::optional<double>& out)
    {
        const json* v = present(key);
        if (!v)
            return true;
        if (!v->is_number())
            return fault(*v, "a number", key);
        out = v->get<double>();
        return true;
    }
    bool boolean(std::string_view key, std::optional<bool>& out)
    {
        const json* v = present(key);
        if (!v)
            return true;
        if (!v->is_boolean())
            return fault(*v, "a boolean", key);
        out = v->get<bool>();
        return true;
    }
    // Copies the value whatever its type, so it cannot fail; the constant true only lets it stand
    // in a && chain.
    bool any(std::string_view key, std::optional<json>& out)
    {
        if (const json* v = present(key))
            out = *v;
        return true;
    }
    // A key holding false, 0 or "" still counts as present; only a missing or null one does not.
    bool presence(std::string_view key, bool& out)
    {
        out = present(key) != nullptr;
        return true;
    }
    // The pointer leads into the parsed object and is valid only as long as that object lives
    // unchanged.
    const json* present(std::string_view key) const
    {
        auto it = obj_.find(key);
        if (it == obj_.end() || it->is_null())
            return nullptr;
        return &*it;
    }
    // Returns false so that a reader can return the call directly. For a role of 5 under the
    // prefix "message." the text is: invalid type: number, expected a string for "message.role".
    bool fault(const json& got, std::string_view expected, std::string_view key)
    {
        error_ = "invalid type: ";
        error_ += got.is_number() ? "number" : got.type_name();
        error_ += ", expected ";
        error_ += expected;
        error_ += " for \"" + path_ + std::string(key) + "\"";
        return false;
    }
    std::string path(std::string_view key) const { return path_ + std::string(key) + "."; }

private:
    const json& obj_;
    std::string path_;
    std::string& error_;
};

// Parses the line and insists on an object at the top; `what` only names the expected record in
// the fault text.
tl::expected<json, std::string> strict_object(std::string_view line, std::string_view what)
{
    auto parsed = parse_json_strict(line);
    if (!parsed) {
        std::string_view m = parsed.error().message;
        constexpr std::string_view tag = "Invalid JSON: ";
        if (m.substr(0, tag.size()) == tag)
            m.remove_prefix(tag.size());
        // Cuts a leading bracketed tag as well, so "Invalid JSON: [x] y" ends up as "y". Without a
        // closing "] " the text stays whole.
        std::string_view lib = m;
        if (!lib.empty() && lib.front() == '[') {
            auto close = lib.find("] ");
            if (close != std::string_view::npos)
                lib.remove_prefix(close + 2);
        }
        // The view points into the parser's error, so the text is copied before that error goes
        // away.
        return tl::unexpected(std::string(lib));
    }
    if (!parsed->is_object())
        return tl::unexpected("invalid type: " + std::string(parsed->type_name()) + ", expected " + std::string(what));
    return std::move(*parsed);
}

// Fields only stores the reference, so it can be built before the object check and lend its path
// to the fault. The index i places the fault in the list.
bool read_block(const json& v, std::size_t i, ContentBlock& b, std::string& error)
{
    Fields f(v, "message.content." + std::to_string(i) + ".", error);
    if (!v.is_object())
        return f.fault(v, "a content block", "");
    return f.str("type", b.type) && f.str("text", b.text) && f.str("thinking", b.thinking) && f.str("id", b.id)
        && f.str("name", b.name) && f.any("arguments", b.arguments) && f.str("data", b.data)
        && f.str("mimeType", b.mime_type);
}

} // namespace

// Only `message` and its `role` are required, and null fails like a missing key. The other keys
// may be absent.
tl::expected<JournalMessage, std::string> read_message_record(std::string_view line)
{
    auto record = strict_object(line, "a message record");
    if (!record)
        return tl::unexpected(record.error());
    std::string error;
    Fields top(*record, "", error);
    // Points into `record`, which therefore has to stay alive until the reader returns.
    const json* m = top.present("message");
    if (!m)
        return tl::unexpected(std::string("missing field \"message\""));
    if (!m->is_object()) {
        top.fault(*m, "a message", "message");
        return tl::unexpected(error);
    }
    JournalMessage out;
    Fields f(*m, "message.", error);
    std::optional<std::string> role;
    if (!f.str("role", role))
        return tl::unexpected(error);
    if (!role)
        return tl::unexpected(std::string("missing field \"message.role\""));
    out.role = std::move(*role);
    // Absent content leaves the field unset, while an empty list gives a set but empty vector. An
    // empty string still gives one text block.
    if (const json* c = f.present("content")) {
        std::vector<ContentBlock> blocks;
        if (c->is_string()) {
            ContentBlock b;
            b.type = "text";
            b.text = c->get<std::string>();
            blocks.push_back(std::move(b));
        } else if (c->is_array()) {
            blocks.resize(c->size());
            for (std::size_t i = 0; i < c->size(); ++i)
                if (!read_block((*c)[i], i, blocks[i], error))
                    return tl::unexpected(error);
        } else {
            f.fault(*c, "message content: a string or a list of blocks", "content");
            return tl::unexpected(error);
        }
        out.content = std::move(blocks);
    }
    // The chain stops at the first false, so with several faults the error names the earliest key
    // in this order, not in the line's order.
    bool ok = f.str("nativeDisplayText", out.native_display_text)
        && f.boolean("nativeReplayEligible", out.native_replay_eligible) && f.str("toolCallId", out.tool_call_id)
        && f.str("toolName", out.tool_name) && f.boolean("isError", out.is_error)
        && f.number("timestamp", out.timestamp) && f.str("nativeStopReason", out.native_stop_reason)
        && f.any("nativeAgentDelivery", out.native_agent_delivery)
        && f.presence("nativeInherited", out.native_inherited)
        && f.presence("nativeContextNote", out.native_context_note) && f.any("usage", out.usage);
    if (!ok)
        return tl::unexpected(error);
    if (const json* stats = f.present("nativeToolStats")) {
        if (!stats->is_object()) {
            f.fault(*stats, "tool statistics", "nativeToolStats");
            return tl::unexpected(error);
        }
        ToolStats t;
        // Shares the error string with the outer reader but has its own prefix, so a fault names
        // the nested key in full.
        Fields sf(*stats, "message.nativeToolStats.", error);
        if (!sf.number("durationMs", t.duration_ms) || !sf.str("outcome", t.outcome))
            return tl::unexpected(error);
        out.native_tool_stats = std::move(t);
    }
    return out;
}

// No key is required here: an empty object reads as a record with every field unset.
tl::expected<CompactionRecord, std::string> read_compaction_record(std::string_view line)
{
    auto record = strict_object(line, "a compaction record");
    if (!record)
        return tl::unexpected(record.error());
    std::string error;
    CompactionRecord out;
    Fields f(*record, "", error);
    if (!f.str("summary", out.summary) || !f.number("tokensBefore", out.tokens_before)
        || !f.str("timestamp", out.timestamp))
        return tl::unexpected(error);
    // Only the list's length is taken and its elements go unchecked, so ["a", 3, null] counts 3.
    // An absent list leaves the count unset, which differs from 0.
    if (const json* kept = f.present("nativeKeptIDs")) {
        if (!kept->is_array()) {
            f.fault(*kept, "a list", "nativeKeptIDs");
            return tl::unexpected(error);
        }
        out.kept_count = kept->size();
    }
    return out;
}

} // namespace vindo::import
