/*
 * Turns a conversation file into a JournalIndex. read_journal opens the file, takes complete lines
 * from a LineSource, checks the session header and hands each later non-empty line to a
 * RecordPass. The pass keeps two lists of entry numbers, shown and kept: messages extend them,
 * while compactions, edits and fork contexts rewrite them through ids registered earlier. Lines
 * must therefore arrive in file order, since an id resolves only after its record was added. The
 * first fault ends the read and no index is returned. The stored offsets and lengths are what
 * read_journal_record takes.
 */
#include "import/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "import/journal_json.hpp"
#include "util/util.hpp"

namespace vindo::import {

namespace {

// One MiB per read. A line that crosses the end of the buffer is pieced together in
// LineSource::long_, so this size does not limit the line length.
constexpr std::size_t kBufferSize = 1048576;
// Must stay below 65536, because add_journal_entry narrows the id's length to 16 bits.
constexpr std::size_t kMaxIdLength = 4096;
// Compared byte for byte with the start of a line. A run state record whose keys stand in another
// order misses this shortcut, is parsed in full and reaches the same result in custom().
constexpr std::string_view kStatePrefix = R"({"customType":"qo-app.native.state.v1",)";
constexpr std::string_view kIdMarker = R"(,"id":")";

ApiError damaged(std::string message)
{
    return api_error_owned("journal_damaged", std::move(message));
}

// b must lie between 1 and 63: a shift of a 64-bit value by 64 would be undefined.
std::uint64_t rotl(std::uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

// SipHash-1-3 with the index's random key: ids come from a file we do not control, so the
// lookup map must not be open to chosen collisions.
std::uint64_t keyed_hash(const std::uint64_t key[2], std::string_view data)
{
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
    std::uint64_t v3 = 0x7465646279746573ULL ^ key[1];
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t len = data.size();
    // Whole 8-byte words are mixed first and the rest goes into one last word. For a 10-byte id,
    // whole is 8, so one word runs through the loop and two bytes are left.
    std::size_t whole = len - len % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Bytes are joined from the highest index down, which gives a little-endian word on any
        // machine without an unaligned load.
        for (int b = 7; b >= 0; --b)
            m = (m << 8) | in[i + static_cast<std::size_t>(b)];
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The length's low 8 bits fill the top byte and at most seven leftover bytes fill the rest.
    // With 10 bytes, in[8] lands at bit 0 and in[9] at bit 8, under a top byte of 10.
    std::uint64_t last = static_cast<std::uint64_t>(len) << 56;
    for (std::size_t i = whole; i < len; ++i)
        last |= static_cast<std::uint64_t>(in[i]) << (8 * (i - whole));
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Complete lines of the journal, read sequentially through one buffer and never past the size
// the file had when it was opened. A line longer than the limit is measured to its end but not
// kept, so an oversized line costs no more memory than the limit.
class LineSource {
public:
    // For an oversized line, bytes is empty while length still holds the full count, so the caller
    // can keep its file offset right.
    struct Line {
        std::string_view bytes; // valid until the next call
        std::uint64_t length = 0;
        bool terminated = false;
        bool too_long = false;
    };

    LineSource(int fd, std::uint64_t total)
        : fd_(fd)
        , remaining_(total)
        // A small journal takes a small buffer.
        , buf_(static_cast<std::size_t>(std::min<std::uint64_t>(total, kBufferSize)))
    {
    }

    // false at the end of what may be read, with no bytes left over.
    Result<bool> next(Line& out)
    {
        // Clearing keeps the capacity, so later long lines reuse the memory. It also ends the life
        // of a view that the previous call returned from here.
        long_.clear();
        std::uint64_t len = 0;
        bool too_long = false;
        for (;;) {
            if (pos_ == end_) {
                TRY(fill());
                if (pos_ == end_) {
                    // No bytes were gathered, so the input ended exactly after a newline.
                    // Otherwise the leftover bytes go out below as an unterminated line.
                    if (len == 0)
                        return false;
                    out = { too_long ? std::string_view() : std::string_view(long_), len, false, too_long };
                    return true;
                }
            }
            const char* start = buf_.data() + pos_;
            std::size_t avail = end_ - pos_;
            const auto* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
            std::size_t take = nl ? static_cast<std::size_t>(nl - start) : avail;
            // The whole line lies in the buffer, so a view into it is returned without a copy. The
            // view dies at the next fill(), which can happen only in a later call.
            if (nl && len == 0) {
                pos_ += take + 1;
                out = { std::string_view(start, take), take, true, take > kJournalLineLimit };
                return true;
            }
            if (!too_long) {
                // A line of exactly the limit is still accepted. The test runs before the append,
                // so long_ never grows past the limit.
                if (len + take > kJournalLineLimit) {
                    too_long = true;
                    long_.clear();
                } else {
                    long_.append(start, take);
                }
            }
            // Counted even when the bytes are dropped. If a buffer ends 300 bytes into a 1000-byte
            // line, len becomes 300, the buffer is refilled, and the next round adds 700 and finds
            // the newline.
            len += take;
            pos_ += take;
            if (nl) {
                pos_ += 1;
                out = { too_long ? std::string_view() : std::string_view(long_), len, true, too_long };
                return true;
            }
        }
    }

private:
    // Called only when every buffered byte has been consumed, since it overwrites the buffer. On
    // return, pos_ == end_ means there is nothing more to read.
    Result<void> fill()
    {
        pos_ = end_ = 0;
        if (remaining_ == 0)
            return {};
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf_.size()));
        for (;;) {
            ssize_t n = ::read(fd_, buf_.data(), want);
            // A signal interrupted the read before any byte arrived, so the same read is tried
            // again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(io_error(errno));
            if (n == 0)
                remaining_ = 0; // the file became shorter: what is left is an unterminated line
            else
                remaining_ -= static_cast<std::uint64_t>(n);
            end_ = static_cast<std::size_t>(n);
            return {};
        }
    }

    // Borrowed: read_journal's opened file must outlive this object.
    int fd_;
    // Bytes still allowed from the size seen at opening; what is appended to the file afterwards
    // is not read.
    std::uint64_t remaining_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::string long_; // a line that does not fit in what is left of the buffer
};

bool is_native_settings(std::string_view t)
{
    return t == "qo-app.native.v1" || t == "qo-app.native.v2" || t == "qo-app.native.v3" || t == "qo-app.native.v4"
        || t == "qo-app.native.v5";
}

// The pass over the records after the header.
class RecordPass {
public:
    RecordPass(JournalIndex& index, JournalLineReader& reader)
        : ix_(index)
        , reader_(reader)
    {
    }

    // Handles one line; offset is the position of its first byte in the file. Order matters: the
    // chain is checked before the record changes the index, and prev_ moves on only after the
    // record was accepted.
    Result<void> record(std::string_view line, std::uint64_t offset)
    {
        if (line.size() >= kStatePrefix.size() && line.substr(0, kStatePrefix.size()) == kStatePrefix)
            return state_record(line, offset);
        auto parsed = reader_.head(line, head_);
        if (!parsed)
            return fail(damaged("A journal record cannot be read: " + parsed.error()));
        if (!head_.id || head_.id->empty())
            return fail(damaged("A journal record has no id"));
        TRY(chain(head_.parent_id));
        // A longer id would not fit the entry's 16-bit length field.
        if (head_.id->size() > kMaxIdLength)
            return fail(damaged("A journal record id is too long"));
        const std::string type = head_.type.value_or("");
        if (type == "message")
            TRY(message(offset, line.size()));
        else if (type == "compaction")
            TRY(compaction(offset, line.size()));
        else if (type == "branch")
            TRY(branch(offset, line.size()));
        else
            TRY(custom(line, offset));
        prev_ = *head_.id;
        has_prev_ = true;
        return {};
    }

private:
    // The first record must have no parent and each later one must name the record directly before
    // it. After a, b the next parentId must be b; a or none is refused.
    Result<void> chain(const std::optional<std::string>& parent) const
    {
        bool ok = parent ? (has_prev_ && *parent == prev_) : !has_prev_;
        if (!ok)
            return fail(damaged("The journal is not one unbroken chain of records"));
        return {};
    }

    // Run-state records can be the largest lines: their id and parent are read from the tail
    // alone, and the rest of the line is never parsed.
    Result<void> state_record(std::string_view line, std::uint64_t offset)
    {
        // The last match is taken. Quotes inside a JSON string are escaped, so text within the
        // state cannot contain this marker.
        auto at = line.rfind(kIdMarker);
        if (at == std::string_view::npos)
            return fail(damaged("A run state record cannot be read"));
        tail_text_.assign(1, '{');
        // Skipping the comma and putting a brace in front makes an object of the tail:
        // ,"id":"b","parentId":"a"} becomes {"id":"b","parentId":"a"}. A parentId written before
        // the id would not be seen, and the chain check would then fail for any record but the
        // first.
        tail_text_.append(line.substr(at + 1));
        RecordTail tail;
        if (!reader_.tail(tail_text_, tail) || !tail.id)
            return fail(damaged("A run state record cannot be read"));
        TRY(chain(tail.parent_id));
        // Each later state replaces the earlier one, so the index ends with the newest. The length
        // fits 32 bits because lines are capped at 32 MiB.
        ix_.state = RunStateLocation { offset, static_cast<std::uint32_t>(line.size()), "data" };
        prev_ = std::move(*tail.id);
        has_prev_ = true;
        return {};
    }

    Result<void> message(std::uint64_t offset, std::size_t length)
    {
        if (!head_.message)
            return fail(damaged("A message record has no message"));
        // These two kinds are shown to the user but left out of kept, so a compaction cannot name
        // them.
        const auto& kind = head_.message->native_kind;
        bool aside = kind && (*kind == "requestLedger" || *kind == "execution");
        // A message that says nothing about replay counts as replayable.
        bool replay = head_.message->native_replay_eligible.value_or(true);
        auto e = add_journal_entry(
            ix_, *head_.id, offset, static_cast<std::uint32_t>(length), JournalKind::Message, aside, replay);
        ix_.shown.push_back(e);
        if (!aside)
            ix_.kept.push_back(e);
        return {};
    }

    // Replaces kept with the compaction itself followed by the rows it names, in the order it
    // names them. With kept [0,1,2], a compaction registered as entry 3 that names row 2 leaves
    // kept as [3,2]. The shown list only gains entry 3, so the user's view loses nothing.
    Result<void> compaction(std::uint64_t offset, std::size_t length)
    {
        if (!head_.native_kept_ids)
            return fail(damaged("A compaction record names no kept rows"));
        // Only rows currently in kept and marked for replay may survive. An id that exists in the
        // journal but was cut by an earlier edit is refused.
        std::unordered_set<std::uint32_t> replayable;
        for (auto e : ix_.kept)
            if (ix_.entries[e].replay)
                replayable.insert(e);
        std::vector<std::uint32_t> found;
        found.reserve(head_.native_kept_ids->size() + 1);
        for (const auto& id : *head_.native_kept_ids) {
            auto e = find_journal_entry(ix_, id);
            if (!e || !replayable.count(*e))
                return fail(damaged("A compaction keeps a message that is not in the conversation"));
            found.push_back(*e);
        }
        // Registered after the names were resolved, because a new entry takes over its id and
        // could otherwise answer for one of the names.
        auto e = add_journal_entry(
            ix_, *head_.id, offset, static_cast<std::uint32_t>(length), JournalKind::Compaction, false, true);
        ix_.kept.clear();
        ix_.kept.push_back(e);
        ix_.kept.insert(ix_.kept.end(), found.begin(), found.end());
        ix_.shown.push_back(e);
        return {};
    }

    // Applies an edit. A versioned record lists both results outright and every id must resolve.
    // An unversioned one is worked out from the current lists, and ids it names that are not there
    // are simply ignored.
    Result<void> branch(std::uint64_t offset, std::size_t length)
    {
        if (!head_.kept_ids)
            return fail(damaged("An edit record names no kept rows"));
        if (head_.native_branch_version) {
            if (!head_.selected_timeline_prefix)
                return fail(damaged("An edit record names no shown rows"));
            std::vector<std::uint32_t> k, p;
            for (const auto& id : *head_.kept_ids) {
                TRY_ASSIGN(auto e, resolve_journal_id(ix_, id, "An edit"));
                k.push_back(e);
            }
            for (const auto& id : *head_.selected_timeline_prefix) {
                TRY_ASSIGN(auto e, resolve_journal_id(ix_, id, "An edit"));
                p.push_back(e);
            }
            // The shown list is the prefix followed by the kept rows it lacks. A prefix [a,b] with
            // kept [b,c] gives shown [a,b,c] and kept [b,c].
            std::unordered_set<std::uint32_t> in_p(p.begin(), p.end());
            ix_.shown = std::move(p);
            for (auto e : k)
                if (!in_p.count(e))
                    ix_.shown.push_back(e);
            ix_.kept = std::move(k);
        } else {
            // These views point into head_.kept_ids, so head_ must not be read anew while the set
            // is in use.
            std::unordered_set<std::string_view> keep(head_.kept_ids->begin(), head_.kept_ids->end());
            std::vector<std::uint32_t> kept;
            for (auto e : ix_.kept)
                if (entry_id_in_set(keep, ix_, e))
                    kept.push_back(e);
            std::vector<std::uint32_t> shown;
            // The end stands for "no cut", both when the record names no message and when the
            // named one is not shown. The rows are then filtered by the kept ids instead.
            auto cut = ix_.shown.end();
            if (head_.from_message_id)
                cut = std::find_if(ix_.shown.begin(), ix_.shown.end(),
                    [&](std::uint32_t e) { return journal_entry_id(ix_, e) == *head_.from_message_id; });
            if (cut != ix_.shown.end()) {
                // Everything from the named message on is dropped: shown [a,b,c,d] cut at c leaves
                // [a,b].
                shown.assign(ix_.shown.begin(), cut);
            } else {
                for (auto e : ix_.shown)
                    if (entry_id_in_set(keep, ix_, e))
                        shown.push_back(e);
            }
            // insert() reports whether the row was new, so kept rows missing after the cut are
            // appended once each and in order.
            std::unordered_set<std::uint32_t> in_shown(shown.begin(), shown.end());
            for (auto e : kept)
                if (in_shown.insert(e).second)
                    shown.push_back(e);
            ix_.shown = std::move(shown);
            ix_.kept = std::move(kept);
        }
        // The edit appears in shown but not in kept, and it is added last so that the rewritten
        // list ends with it.
        auto e = add_journal_entry(
            ix_, *head_.id, offset, static_cast<std::uint32_t>(length), JournalKind::Branch, false, false);
        ix_.shown.push_back(e);
        if (head_.native_state)
            ix_.state = RunStateLocation { offset, static_cast<std::uint32_t>(length), "nativeState" };
        return {};
    }

    Result<void> custom(std::string_view line, std::uint64_t offset)
    {
        if (!head_.custom_type)
            return {};
        const std::string& t = *head_.custom_type;
        // A JSON null for either level was already read as absent, so binding is then a null
        // pointer.
        const json* binding = head_.data && head_.data->binding ? &*head_.data->binding : nullptr;
        if (is_native_settings(t)) {
            // The first settings record with a binding wins; later settings do not change it. Only
            // a rebind record replaces it, and that one must hold an object.
            if (!ix_.binding && binding)
                ix_.binding = *binding;
        } else if (t == "qo-app.native.rebind.v1") {
            if (binding && binding->is_object())
                ix_.binding = *binding;
        } else if (t == "qo-app.fork-origin.v1" || t == "qo-app.side-origin.v1") {
            // The head reading keeps only ids and binding from data, so the whole line is parsed
            // again to get the full origin.
            TRY_ASSIGN(auto whole, parse_json(line));
            auto it = whole.find("data");
            ix_.origin = it == whole.end() ? json(nullptr) : std::move(*it);
        } else if (t == "qo-app.native.state.v1") {
            ix_.state = RunStateLocation { offset, static_cast<std::uint32_t>(line.size()), "data" };
        } else if (t == "qo-app.native.context.v1") {
            const json* ids = head_.data && head_.data->ids ? &*head_.data->ids : nullptr;
            if (!ids || !ids->is_array())
                return fail(damaged("A fork's context record names no rows"));
            std::vector<std::uint32_t> context;
            for (const auto& v : *ids) {
                if (!v.is_string())
                    return fail(damaged("A fork's context record is malformed"));
                TRY_ASSIGN(auto e, resolve_journal_id(ix_, v.get_ref<const std::string&>(), "A fork's context"));
                context.push_back(e);
            }
            // Shown is cut after its last row that belongs to the context. With shown [0,1,2,3]
            // and context [0,1], the search from the back stops at 1 and rows 2 and 3 go. With no
            // common row nothing stays shown.
            std::unordered_set<std::uint32_t> in_c(context.begin(), context.end());
            auto last
                = std::find_if(ix_.shown.rbegin(), ix_.shown.rend(), [&](std::uint32_t e) { return in_c.count(e); });
            if (last == ix_.shown.rend())
                ix_.shown.clear();
            else
                ix_.shown.erase(last.base(), ix_.shown.end());
            ix_.kept = std::move(context);
        }
        return {};
    }

    JournalIndex& ix_;
    JournalLineReader& reader_;
    // Reused for each record, which saves allocations; the reader overwrites every field it
    // returns.
    RecordHead head_;
    std::string prev_;
    bool has_prev_ = false;
    std::string tail_text_;
};

} // namespace

JournalIndex new_journal_index()
{
    JournalIndex index;
    auto key = random_bytes(16);
    // Packs 16 random bytes into two 64-bit words, the first byte highest. The key must be set
    // before the first entry is added, since changing it would make registered ids unfindable.
    for (int i = 0; i < 2; ++i)
        for (int b = 0; b < 8; ++b)
            index.hash_key[i] = (index.hash_key[i] << 8) | key[static_cast<std::size_t>(i * 8 + b)];
    return index;
}

// The view points into id_text and can dangle after the next add_journal_entry, which may move
// that text.
std::string_view journal_entry_id(const JournalIndex& index, std::uint32_t entry)
{
    const auto& e = index.entries[entry];
    return std::string_view(index.id_text).substr(e.id_start, e.id_len);
}

// Returns the entry's position in entries, the number that shown and kept hold. The id must not be
// a view into index.id_text, because the append can move the text and the id is read again
// afterwards.
std::uint32_t add_journal_entry(JournalIndex& index, std::string_view id, std::uint64_t offset, std::uint32_t length,
    JournalKind kind, bool aside, bool replay)
{
    auto number = static_cast<std::uint32_t>(index.entries.size());
    JournalEntry e;
    // Taken before the append, so it marks where this id will begin.
    e.id_start = static_cast<std::uint32_t>(index.id_text.size());
    e.id_len = static_cast<std::uint16_t>(id.size());
    e.offset = offset;
    e.length = length;
    e.kind = static_cast<std::uint8_t>(kind);
    e.aside = aside ? 1 : 0;
    e.replay = replay ? 1 : 0;
    index.id_text.append(id);
    index.entries.push_back(e);
    auto h = keyed_hash(index.hash_key, id);
    auto [it, inserted] = index.by_hash.try_emplace(h, number);
    if (!inserted) {
        if (journal_entry_id(index, it->second) == id)
            it->second = number; // the later record with one id stands for it
        else
            index.collided[std::string(id)] = number;
    }
    return number;
}

std::optional<std::uint32_t> find_journal_entry(const JournalIndex& index, std::string_view id)
{
    auto it = index.by_hash.find(keyed_hash(index.hash_key, id));
    if (it == index.by_hash.end())
        return std::nullopt;
    // An equal hash does not prove an equal id, so the text is compared before the entry is
    // returned.
    if (journal_entry_id(index, it->second) == id)
        return it->second;
    if (index.collided.empty())
        return std::nullopt;
    auto c = index.collided.find(std::string(id));
    if (c == index.collided.end())
        return std::nullopt;
    return c->second;
}

Result<std::uint32_t> resolve_journal_id(const JournalIndex& index, std::string_view id, std::string_view what)
{
    auto e = find_journal_entry(index, id);
    if (!e)
        return fail(damaged(std::string(what) + " names a message the journal does not have"));
    return *e;
}

// Compares by id text, not entry number, so an earlier record that shares its id with a later one
// also matches.
bool entry_id_in_set(const std::unordered_set<std::string_view>& ids, const JournalIndex& index, std::uint32_t entry)
{
    return ids.count(journal_entry_id(index, entry)) > 0;
}

Result<OpenedFile> open_journal_file(const std::string& path)
{
    // O_NOCTTY keeps a terminal device at this path from becoming the process's controlling
    // terminal.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return fail(
            api_error_owned("journal_unreadable", "The conversation file cannot be read: " + io_error(errno).message));
    struct stat st { };
    if (::fstat(fd.get(), &st) != 0)
        return fail(io_error(errno));
    if (!S_ISREG(st.st_mode))
        return fail(api_error("journal_unreadable", "The conversation file is not a regular file"));
    return OpenedFile { std::move(fd), static_cast<std::uint64_t>(st.st_size), static_cast<unsigned>(st.st_mode) };
}

Result<JournalIndex> read_journal(const std::string& path, std::string_view session_id, const JournalProgress& progress)
{
    TRY_ASSIGN(auto file, open_journal_file(path));
    const auto total = file.size;
    LineSource src(file.fd.get(), total);
    JournalLineReader reader;
    LineSource::Line line;
    std::uint64_t bytes_read = 0;

    JournalHeader header;
    for (;;) {
        TRY_ASSIGN(bool got, src.next(line));
        if (!got || !line.terminated)
            return fail(damaged("The conversation file is empty"));
        // The newline is not part of length, hence the extra one. A first line of 100 bytes puts
        // the next record at offset 101.
        bytes_read += line.length + 1;
        if (line.too_long)
            return fail(damaged("A journal record exceeds 32 MiB"));
        // Blank lines before the header are passed over, though their bytes are counted.
        if (line.length == 0)
            continue;
        auto parsed = reader.header(line.bytes, header);
        if (!parsed)
            return fail(damaged("The session header cannot be read: " + parsed.error()));
        break;
    }
    if (header.type != "session" || header.version != 3.0)
        return fail(damaged("This is not a Vindo Agent conversation file"));
    if (header.id.value_or("") != session_id)
        return fail(damaged("The conversation file belongs to another chat"));

    JournalIndex index = new_journal_index();
    index.session_id = header.id.value_or("");
    index.cwd = std::move(header.cwd);
    RecordPass pass(index, reader);
    std::uint64_t last_progress = 0;
    for (;;) {
        TRY_ASSIGN(bool got, src.next(line));
        if (!got || !line.terminated)
            break; // the end, or a record still being written
        std::uint64_t offset = bytes_read;
        bytes_read += line.length + 1;
        if (line.too_long)
            return fail(damaged("A journal record exceeds 32 MiB"));
        if (line.length == 0)
            continue;
        // Reports at most once for every 32 MiB of offsets, so small records do not flood the
        // callback.
        if (offset - last_progress >= kJournalLineLimit) {
            if (progress)
                progress(offset, total);
            last_progress = offset;
        }
        ++index.record_count;
        TRY(pass.record(line.bytes, offset));
    }
    index.bytes_read = bytes_read;
    // Reports the full size even if an unfinished last record was left unread, so the progress
    // reaches its end.
    if (progress)
        progress(total, total);
    return index;
}

// pread takes its position as an argument and leaves the descriptor's own offset alone. It may
// return fewer bytes than asked, so the loop goes on from what it has until the record is
// complete.
Result<void> read_journal_record(int fd, std::uint64_t offset, std::uint32_t length, std::string& buffer)
{
    buffer.resize(length);
    std::size_t have = 0;
    while (have < length) {
        ssize_t n = ::pread(fd, buffer.data() + have, length - have, static_cast<off_t>(offset + have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(damaged("The conversation file changed while it was read: " + io_error(errno).message));
        if (n == 0)
            return fail(damaged("The conversation file changed while it was read: failed to fill whole buffer"));
        have += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace vindo::import
