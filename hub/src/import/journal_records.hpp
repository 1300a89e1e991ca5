#pragma once
// The full message and compaction records of a journal, read again one at a time when a chat is
// converted. Unreadable means what it means for every journal line: not one JSON object, a key
// given twice, or a listed key of another JSON type; null counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/json.hpp"

namespace vindo::import {

// The full records that the conversion reads again, one at a time.

struct ContentBlock {
    std::optional<std::string> type; // "text", "thinking", "toolCall", "image", ...
    std::optional<std::string> text;
    std::optional<std::string> thinking;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<json> arguments; // a string of JSON text, or a JSON value
    std::optional<std::string> data; // standard base64
    std::optional<std::string> mime_type;
};

struct ToolStats {
    std::optional<double> duration_ms;
    std::optional<std::string> outcome;
};

struct JournalMessage {
    std::string role;
    // A content string stands for one text block.
    std::optional<std::vector<ContentBlock>> content;
    std::optional<std::string> native_display_text;
    std::optional<bool> native_replay_eligible;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> tool_name;
    std::optional<bool> is_error;
    std::optional<ToolStats> native_tool_stats;
    std::optional<double> timestamp; // ms since 1970
    std::optional<std::string> native_stop_reason;
    std::optional<json> native_agent_delivery;
    bool native_inherited = false;
    bool native_context_note = false;
    std::optional<json> usage;
};

struct CompactionRecord {
    std::optional<std::string> summary;
    std::optional<double> tokens_before;
    std::optional<std::uint64_t> kept_count; // the number of kept ids, whatever their type
    std::optional<std::string> timestamp; // ISO 8601
};

// The `message` of a "message" record line, or the parser's description of the fault.
tl::expected<JournalMessage, std::string> read_message_record(std::string_view line);
tl::expected<CompactionRecord, std::string> read_compaction_record(std::string_view line);

} // namespace vindo::import
