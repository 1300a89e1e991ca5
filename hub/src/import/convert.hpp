#pragma once
// Turns a read journal, walked in row-plan order, into the rows of one hub chat. Records are read
// again one at a time, so a chat of any length converts in bounded memory.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "import/journal.hpp"
#include "import/row_plan.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::import {

struct ImportedRow {
    std::string kind;
    std::string status;
    std::int64_t created_at = 0;
    std::string body; // JSON text
};

struct ImportedCall {
    std::string id; // unique within the chat
    std::string name;
    json arguments;
};

struct ConversionState {
    const JournalIndex* index = nullptr;
    int fd = -1; // owned: closed with the state
    RowPlan plan;
    std::uint64_t cursor = 0;
    std::string line;
    std::deque<ImportedRow> pending;
    std::unordered_set<std::string> call_ids;
    std::unordered_map<std::string, ImportedCall> calls;
    std::int64_t last_time = 0;
    bool is_subagent = false;
    bool task_mail_done = false;
    bool inherited_notice_done = false;
    std::uint64_t context_notes = 0;
    std::uint64_t tool_images = 0;

    ConversionState() = default;
    ~ConversionState();
    ConversionState(const ConversionState&) = delete;
    ConversionState& operator=(const ConversionState&) = delete;
};

// The next row, or nothing at the end of the plan.
Result<std::optional<ImportedRow>> next_imported_row(ConversionState& state);
Result<void> convert_journal_message(
    ConversionState& state, std::uint32_t record, std::string_view line, bool replay_off, bool edited);

ImportedRow notice_row(std::string_view text, std::int64_t time);
// "YYYY-MM-DDTHH:MM:SS[.fff]..." as UTC milliseconds; the zone is ignored.
std::optional<std::int64_t> parse_iso_millis(std::string_view text);

struct DeliveryEvent {
    std::string sender;
    std::optional<std::string> recipient;
    std::string type;
    std::string text;
};
DeliveryEvent read_delivery_event(const json& delivery, std::string_view message_text);

} // namespace vindo::import
