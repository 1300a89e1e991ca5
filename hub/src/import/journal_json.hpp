#pragma once
// Typed reading of the companion's journal lines: the session header, the envelope of every
// record and the tail of a run-state record. Each reader is one streaming pass over the line
// that keeps only the listed keys and skips the rest unbuilt, so a record's memory does not
// outlive its line. Unreadable means: not one JSON object, trailing text, a key given twice in
// any object, or a listed key holding another JSON type than its own. An optional key that is
// null counts as absent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/json.hpp"

namespace vindo::import {

// The parser's description of why a line is unreadable, with the byte column where it stopped.
using LineResult = tl::expected<void, std::string>;

struct JournalHeader {
    std::optional<std::string> type;
    std::optional<double> version;
    std::optional<std::string> id;
    std::optional<std::string> cwd;
};

struct MessageHead {
    std::optional<std::string> native_kind;
    std::optional<bool> native_replay_eligible;
};

struct DataHead {
    std::optional<json> ids;
    std::optional<json> binding;
};

// The envelope read from every record line.
struct RecordHead {
    std::optional<std::string> type;
    std::optional<std::string> id;
    std::optional<std::string> parent_id;
    std::optional<std::string> custom_type;
    std::optional<MessageHead> message;
    std::optional<std::vector<std::string>> native_kept_ids;
    bool native_branch_version = false; // only its presence counts
    std::optional<std::string> from_message_id;
    std::optional<std::vector<std::string>> kept_ids;
    std::optional<std::vector<std::string>> selected_timeline_prefix;
    bool native_state = false;
    std::optional<DataHead> data;
};

// The `id` and `parentId` of a run-state record, read from the end of its line.
struct RecordTail {
    std::optional<std::string> id;
    std::optional<std::string> parent_id;
};

// Each reader resets `out` before reading. A reader object keeps its scratch space between
// lines, so one reader serves a whole journal without allocating per line.
class JournalLineReader {
public:
    JournalLineReader();
    ~JournalLineReader();
    JournalLineReader(const JournalLineReader&) = delete;
    JournalLineReader& operator=(const JournalLineReader&) = delete;

    LineResult header(std::string_view line, JournalHeader& out);
    LineResult head(std::string_view line, RecordHead& out);
    LineResult tail(std::string_view text, RecordTail& out);

private:
    struct Impl;
    Impl* impl_;
};

} // namespace vindo::import
