/*
 * Picks listed fields out of one line of JSON without building the whole document. Impl receives
 * nlohmann's parse events; a stack of frames tells whether the current value belongs to a schema,
 * a string list, a kept JSON value or a skipped part, and accepted values land in a flat array of
 * slots. The header, head and tail readings each run a line through their own schema, then move
 * the slots into the caller's struct. That must happen before the next run, which resets the
 * shared state.
 */
#include "import/journal_json.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <unordered_set>
#include <utility>

namespace vindo::import {

namespace {

// How a listed key is read.
enum class Kind : std::uint8_t {
    String,
    Number,
    Bool,
    Presence, // only whether a non-null value stands there; the value is skipped unread
    Any, // built as a JSON value
    StringList,
    Object, // read by a nested schema
};

struct Schema;

// sub must be set when kind is Object, since value() follows it without a test; the other kinds
// leave it null.
struct Field {
    std::string_view key;
    Kind kind;
    int slot;
    const Schema* sub = nullptr;
};

struct Schema {
    std::string_view what; // named in a type fault, e.g. "expected the session header"
    std::vector<Field> fields;

    // A linear search is enough for these short lists. Null means the key is not listed, and its
    // value will be skipped.
    const Field* find(std::string_view key) const
    {
        for (const auto& f : fields)
            if (f.key == key)
                return &f;
        return nullptr;
    }
};

// Slot numbers: one flat table per reading; every schema below owns distinct slots.
enum : int {
    kType,
    kId,
    kParentId,
    kCustomType,
    kMessage,
    kNativeKeptIds,
    kNativeBranchVersion,
    kFromMessageId,
    kKeptIds,
    kSelectedTimelinePrefix,
    kNativeState,
    kData,
    kNativeKind,
    kNativeReplayEligible,
    kDataIds,
    kDataBinding,
    kVersion,
    kCwd,
    // Must stay last: it is the size of the slot array.
    kSlotCount
};

const Schema kMessageHead { "a message object",
    { { "nativeKind", Kind::String, kNativeKind }, { "nativeReplayEligible", Kind::Bool, kNativeReplayEligible } } };
// Both are read as Any so that a record the journal ignores may hold any shape there. The journal
// itself checks that ids is an array of strings when it needs them.
const Schema kDataHead { "a data object", { { "ids", Kind::Any, kDataIds }, { "binding", Kind::Any, kDataBinding } } };
// Shares kType and kId with the record schemas, which is fine because a run uses a single root
// schema. Nested schemas need slots of their own, since they fill them during the same run as
// their parent.
const Schema kHeaderSchema { "the session header",
    { { "type", Kind::String, kType }, { "version", Kind::Number, kVersion }, { "id", Kind::String, kId },
        { "cwd", Kind::String, kCwd } } };
const Schema kHeadSchema { "a journal record",
    { { "type", Kind::String, kType }, { "id", Kind::String, kId }, { "parentId", Kind::String, kParentId },
        { "customType", Kind::String, kCustomType }, { "message", Kind::Object, kMessage, &kMessageHead },
        { "nativeKeptIDs", Kind::StringList, kNativeKeptIds },
        { "nativeBranchVersion", Kind::Number, kNativeBranchVersion },
        { "fromMessageId", Kind::String, kFromMessageId }, { "keptIds", Kind::StringList, kKeptIds },
        { "selectedTimelinePrefix", Kind::StringList, kSelectedTimelinePrefix },
        { "nativeState", Kind::Presence, kNativeState }, { "data", Kind::Object, kData, &kDataHead } } };
const Schema kTailSchema { "a record tail", { { "id", Kind::String, kId }, { "parentId", Kind::String, kParentId } } };

// set tells an absent or null key from an empty or zero value. Only the member that matches the
// field's kind is meaningful, and only while set is true.
struct Slot {
    bool set = false;
    std::string str;
    double num = 0;
    bool flag = false;
    json any;
    std::vector<std::string> list;
};

// Names what a field expected. Presence and Any accept every non-null type, and Object faults use
// the nested schema's own text.
std::string_view kind_name(Kind k)
{
    switch (k) {
    case Kind::String:
        return "a string";
    case Kind::Number:
        return "a number";
    case Kind::Bool:
        return "a boolean";
    case Kind::StringList:
        return "a list of strings";
    default:
        return "an object";
    }
}

enum class ValType { Null, Bool, Number, String, Object, Array };

std::string_view type_name(ValType t)
{
    switch (t) {
    case ValType::Null:
        return "null";
    case ValType::Bool:
        return "boolean";
    case ValType::Number:
        return "number";
    case ValType::String:
        return "string";
    case ValType::Object:
        return "object";
    default:
        return "array";
    }
}

// An input iterator over the line that records how far the lexer has read, so a fault found by
// the handler can say where it lies.
struct CountingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Points at one shared position outside the iterator, so every copy the parser makes reports
    // to the same place.
    const char** seen = nullptr;

    reference operator*() const { return *p; }
    CountingIter& operator++()
    {
        ++p;
        *seen = p;
        return *this;
    }
    CountingIter operator++(int)
    {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIter& o) const { return p == o.p; }
    bool operator!=(const CountingIter& o) const { return p != o.p; }
};

// The keys of one open object, for the duplicate test. Small objects use a vector, large ones a
// hash set; both keep their capacity between lines.
struct KeySet {
    // Only the first count strings are current. The others are leftovers whose memory insert()
    // reuses.
    std::vector<std::string> small;
    std::size_t count = 0;
    std::unordered_set<std::string> big;
    bool use_big = false;

    void reset()
    {
        count = 0;
        if (use_big) {
            big.clear();
            use_big = false;
        }
    }
    // false when the key is already there.
    bool insert(const std::string& key)
    {
        if (use_big)
            return big.insert(key).second;
        for (std::size_t i = 0; i < count; ++i)
            if (small[i] == key)
                return false;
        // Sixteen keys are compared one by one. The 17th different key moves them all into the
        // hash set, so an object with very many keys does not take quadratic time.
        if (count == 16) {
            big.clear();
            for (std::size_t i = 0; i < count; ++i)
                big.insert(small[i]);
            use_big = true;
            return big.insert(key).second;
        }
        if (count == small.size())
            small.emplace_back();
        small[count++].assign(key);
        return true;
    }
};

// Skipped containers have frames too, because their nesting must be followed to know where they
// end. A kept value has one Any frame for its whole depth; any_stack tracks the levels inside it.
enum class FrameKind { Schema, SkipObject, SkipArray, StringList, Any };

struct Frame {
    FrameKind kind;
    const Schema* schema = nullptr;
    const Field* pending = nullptr; // the listed key whose value comes next, null for an unlisted key
    // Points into a slot, and the slots lie in a fixed array, so it stays valid while frames
    // grows.
    std::vector<std::string>* list = nullptr;
};

} // namespace

struct JournalLineReader::Impl {
    std::array<Slot, kSlotCount> slots;
    std::vector<Frame> frames;
    std::vector<KeySet> keysets;
    // How many key sets are in use; the innermost open object owns the one at open_objects - 1.
    // The sets above it are kept for later objects.
    std::size_t open_objects = 0;
    // The value under construction for a key of kind Any: the chain of its open containers.
    std::vector<json*> any_stack;
    // The last key read inside a kept value, used by any_put when the value that follows arrives.
    std::string any_key;
    const Schema* root = nullptr;
    const char* begin = nullptr;
    const char* seen = nullptr;
    std::string error;

    // Must run before each parse, also after one that failed midway, since that leaves frames and
    // filled slots behind.
    void reset(const Schema* schema, const char* line)
    {
        // num and flag keep their old values, which does no harm because they are read only when
        // set is true.
        for (auto& s : slots) {
            if (!s.set)
                continue;
            s.set = false;
            s.str.clear();
            s.list.clear();
            s.any = nullptr;
        }
        frames.clear();
        any_stack.clear();
        open_objects = 0;
        root = schema;
        begin = line;
        seen = line;
        error.clear();
    }

    // The column is the count of bytes the lexer has taken from the line, not of characters.
    std::string where() const { return " at column " + std::to_string(seen - begin); }

    bool type_fault(ValType got, std::string_view expected, std::string_view key)
    {
        error = "invalid type: ";
        error += type_name(got);
        error += ", expected ";
        error += expected;
        if (!key.empty()) {
            error += " for \"";
            error += key;
            error += "\"";
        }
        error += where();
        return false;
    }

    // Hands out a cleared key set, creating one only when objects nest deeper than on any line
    // before.
    void open_object_keys()
    {
        if (open_objects == keysets.size())
            keysets.emplace_back();
        keysets[open_objects++].reset();
    }

    // Not used for an Any frame, whose objects test for duplicates in the JSON value itself and
    // need no key set.
    void push(Frame f)
    {
        if (f.kind == FrameKind::Schema || f.kind == FrameKind::SkipObject)
            open_object_keys();
        frames.push_back(f);
    }

    // Adds a value to the JSON value being built; containers become the new innermost one.
    void any_put(json v)
    {
        // The stored pointers stay valid while siblings are added: an array that grows may move
        // its earlier elements, but those are closed and no longer on the stack.
        json* parent = any_stack.back();
        json* slot;
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            slot = &parent->back();
        } else {
            slot = &(*parent)[any_key];
            *slot = std::move(v);
        }
        if (slot->is_structured())
            any_stack.push_back(slot);
    }

    // A value that arrives where `frames` says. `make` builds it as JSON when it must be kept.
    template <class Store, class Make> bool value(ValType t, Store&& store, Make&& make)
    {
        bool container = t == ValType::Object || t == ValType::Array;
        // The first value of the line. Anything but an object is refused, so key() and
        // end_container() always find a frame.
        if (frames.empty()) {
            if (t != ValType::Object) {
                std::string expected = "an object (";
                expected += root->what;
                expected += ")";
                return type_fault(t, expected, {});
            }
            push({ FrameKind::Schema, root });
            return true;
        }
        Frame& top = frames.back();
        switch (top.kind) {
        case FrameKind::SkipObject:
        // Skipped values are not stored, yet their containers are pushed so that duplicate keys
        // inside them are still refused. Depth is not limited here, as nothing is kept.
        case FrameKind::SkipArray:
            if (container)
                push({ t == ValType::Object ? FrameKind::SkipObject : FrameKind::SkipArray });
            return true;
        case FrameKind::StringList:
            // A null is refused here too, although a null for a whole listed key counts as absent.
            if (t != ValType::String)
                return type_fault(t, "a string in a list of strings", {});
            top.list->emplace_back();
            store(top.list->back());
            return true;
        case FrameKind::Any:
            // A kept value is copied and printed later, which recurses once per level.
            if (container && any_stack.size() >= kJsonMaxDepth) {
                error = "nested deeper than " + std::to_string(kJsonMaxDepth) + " levels" + where();
                return false;
            }
            any_put(make());
            return true;
        case FrameKind::Schema:
            break;
        }
        const Field* f = top.pending;
        // A null leaves its slot unset, so the caller sees the key as missing. Unlisted keys take
        // the same way out, and their containers are skipped.
        if (!f || t == ValType::Null) {
            if (container)
                push({ t == ValType::Object ? FrameKind::SkipObject : FrameKind::SkipArray });
            return true;
        }
        Slot& slot = slots[static_cast<std::size_t>(f->slot)];
        switch (f->kind) {
        case Kind::Presence:
            slot.set = true;
            if (container)
                push({ t == ValType::Object ? FrameKind::SkipObject : FrameKind::SkipArray });
            return true;
        case Kind::Any:
            slot.set = true;
            slot.any = make();
            // A scalar is complete at once. A container starts as an empty value in the slot, and
            // the events up to its end fill it in place through any_stack.
            if (container) {
                any_stack.clear();
                any_stack.push_back(&slot.any);
                frames.push_back({ FrameKind::Any });
            }
            return true;
        case Kind::Object:
            if (t != ValType::Object)
                return type_fault(t, f->sub->what, f->key);
            slot.set = true;
            push({ FrameKind::Schema, f->sub });
            return true;
        case Kind::StringList:
            if (t != ValType::Array)
                return type_fault(t, kind_name(f->kind), f->key);
            slot.set = true;
            frames.push_back({ FrameKind::StringList, nullptr, nullptr, &slot.list });
            return true;
        case Kind::String:
            if (t != ValType::String)
                return type_fault(t, kind_name(f->kind), f->key);
            break;
        case Kind::Number:
            if (t != ValType::Number)
                return type_fault(t, kind_name(f->kind), f->key);
            break;
        case Kind::Bool:
            if (t != ValType::Bool)
                return type_fault(t, kind_name(f->kind), f->key);
            break;
        }
        // The type was checked above, so store writes the slot member that belongs to this kind.
        slot.set = true;
        store(slot);
        return true;
    }

    bool end_container()
    {
        Frame& top = frames.back();
        if (top.kind == FrameKind::Any) {
            // In {"a":[1]} the stack holds two levels at the 1. Closing the array leaves one,
            // closing the object leaves none, and only then does the Any frame go.
            any_stack.pop_back();
            if (any_stack.empty())
                frames.pop_back();
            return true;
        }
        // Arrays opened no key set, so only objects give one back.
        if (top.kind == FrameKind::Schema || top.kind == FrameKind::SkipObject)
            --open_objects;
        frames.pop_back();
        return true;
    }

    // nlohmann's SAX interface.
    bool null()
    {
        return value(
            ValType::Null, [](auto&) {}, [] { return json(nullptr); });
    }
    bool boolean(bool v)
    {
        return value(
            ValType::Bool, [&](auto& s) { store_bool(s, v); }, [&] { return json(v); });
    }
    bool number_integer(json::number_integer_t v)
    {
        // A listed number is stored as a double, which is exact for integers up to 2^53. Inside a
        // kept value it stays an integer.
        return value(
            ValType::Number, [&](auto& s) { store_num(s, static_cast<double>(v)); }, [&] { return json(v); });
    }
    bool number_unsigned(json::number_unsigned_t v)
    {
        return value(
            ValType::Number, [&](auto& s) { store_num(s, static_cast<double>(v)); }, [&] { return json(v); });
    }
    bool number_float(json::number_float_t v, const std::string&)
    {
        return value(
            ValType::Number, [&](auto& s) { store_num(s, v); }, [&] { return json(v); });
    }
    bool string(std::string& v)
    {
        // Both callbacks move the text out of v. value() calls at most one of them for an event,
        // so it is never taken twice.
        return value(
            ValType::String, [&](auto& s) { store_str(s, v); }, [&] { return json(std::move(v)); });
    }
    bool binary(json::binary_t&) { return true; } // never produced by the text parser
    bool start_object(std::size_t)
    {
        return value(
            ValType::Object, [](auto&) {}, [] { return json::object(); });
    }
    bool start_array(std::size_t)
    {
        return value(
            ValType::Array, [](auto&) {}, [] { return json::array(); });
    }
    bool end_object() { return end_container(); }
    bool end_array() { return end_container(); }
    bool key(std::string& k)
    {
        Frame& top = frames.back();
        if (top.kind == FrameKind::Any) {
            // The later duplicate would otherwise replace the first value without a trace, so the
            // line is refused.
            if (any_stack.back()->contains(k))
                return duplicate(k);
            any_key = std::move(k);
            return true;
        }
        // Runs for skipped objects as well, so a repeated key anywhere in the line is a fault.
        if (!keysets[open_objects - 1].insert(k))
            return duplicate(k);
        if (top.kind == FrameKind::Schema)
            top.pending = top.schema->find(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex)
    {
        std::string_view what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
        if (!what.empty() && what.front() == '[') {
            auto close = what.find("] ");
            if (close != std::string_view::npos)
                what.remove_prefix(close + 2);
        }
        error = std::string(what);
        return false;
    }

    bool duplicate(const std::string& k)
    {
        error = "duplicate field \"" + k + "\"" + where();
        return false;
    }

    static void store_bool(Slot& s, bool v) { s.flag = v; }
    // The string overloads for booleans and numbers do nothing. They exist because value()
    // compiles each store callback for list elements too, where only strings get through.
    static void store_bool(std::string&, bool) { }
    static void store_num(Slot& s, double v) { s.num = v; }
    static void store_num(std::string&, double) { }
    static void store_str(Slot& s, std::string& v) { s.str = std::move(v); }
    static void store_str(std::string& s, std::string& v) { s = std::move(v); }

    // On success the slots hold the result until the next run. On failure they may be partly
    // filled and must not be read.
    LineResult run(const Schema* schema, std::string_view line)
    {
        reset(schema, line.data());
        // The JSON lexer ends the input at a NUL byte and would ignore the rest of the line.
        if (auto nul = line.find('\0'); nul != std::string_view::npos)
            return tl::unexpected("a NUL byte at column " + std::to_string(nul));
        CountingIter first { line.data(), &seen };
        CountingIter last { line.data() + line.size(), &seen };
        bool ok = false;
        // An exception thrown during the parse becomes an ordinary failure of this one line.
        try {
            ok = json::sax_parse(first, last, this);
        } catch (const std::exception& e) {
            error = e.what();
            ok = false;
        }
        if (!ok)
            return tl::unexpected(error.empty() ? std::string("malformed record") : error);
        return {};
    }

    // Moves the text out, so each slot can be taken once per run; a second take would still report
    // it as set.
    std::optional<std::string> take_str(int i)
    {
        auto& s = slots[static_cast<std::size_t>(i)];
        if (!s.set)
            return std::nullopt;
        return std::move(s.str);
    }
    std::optional<std::vector<std::string>> take_list(int i)
    {
        auto& s = slots[static_cast<std::size_t>(i)];
        if (!s.set)
            return std::nullopt;
        return std::move(s.list);
    }
    std::optional<json> take_any(int i)
    {
        auto& s = slots[static_cast<std::size_t>(i)];
        if (!s.set)
            return std::nullopt;
        return std::move(s.any);
    }
    bool has(int i) const { return slots[static_cast<std::size_t>(i)].set; }
};

JournalLineReader::JournalLineReader()
    : impl_(new Impl)
{
}

JournalLineReader::~JournalLineReader()
{
    delete impl_;
}

// out is cleared first, so a failed reading leaves it empty. head() and tail() instead leave out
// untouched on failure.
LineResult JournalLineReader::header(std::string_view line, JournalHeader& out)
{
    out = {};
    auto r = impl_->run(&kHeaderSchema, line);
    if (!r)
        return r;
    out.type = impl_->take_str(kType);
    // Without a version the struct's own default stays.
    if (impl_->has(kVersion))
        out.version = impl_->slots[kVersion].num;
    out.id = impl_->take_str(kId);
    out.cwd = impl_->take_str(kCwd);
    return {};
}

// The caller passes the same struct for every record, so each field is assigned or reset here. A
// field added to RecordHead and left out would carry over from the record before.
LineResult JournalLineReader::head(std::string_view line, RecordHead& out)
{
    auto r = impl_->run(&kHeadSchema, line);
    if (!r)
        return r;
    auto& m = *impl_;
    out.type = m.take_str(kType);
    out.id = m.take_str(kId);
    out.parent_id = m.take_str(kParentId);
    out.custom_type = m.take_str(kCustomType);
    out.message.reset();
    if (m.has(kMessage)) {
        MessageHead mh;
        mh.native_kind = m.take_str(kNativeKind);
        if (m.has(kNativeReplayEligible))
            mh.native_replay_eligible = m.slots[kNativeReplayEligible].flag;
        out.message = std::move(mh);
    }
    out.native_kept_ids = m.take_list(kNativeKeptIds);
    // Only the presence of the key is passed on; the number itself is dropped.
    out.native_branch_version = m.has(kNativeBranchVersion);
    out.from_message_id = m.take_str(kFromMessageId);
    out.kept_ids = m.take_list(kKeptIds);
    out.selected_timeline_prefix = m.take_list(kSelectedTimelinePrefix);
    out.native_state = m.has(kNativeState);
    out.data.reset();
    if (m.has(kData)) {
        DataHead d;
        d.ids = m.take_any(kDataIds);
        d.binding = m.take_any(kDataBinding);
        out.data = std::move(d);
    }
    return {};
}

// Expects a complete JSON object. Keys other than id and parentId are skipped, and a parentId of
// null comes out as absent, as the first record of a chain needs.
LineResult JournalLineReader::tail(std::string_view text, RecordTail& out)
{
    auto r = impl_->run(&kTailSchema, text);
    if (!r)
        return r;
    out.id = impl_->take_str(kId);
    out.parent_id = impl_->take_str(kParentId);
    return {};
}

} // namespace vindo::import
