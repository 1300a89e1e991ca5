#pragma once
// The Memory page's list of notes: filtered, sorted and paged, with the words a search matched
// marked, and the figures the page shows beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/db.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

inline constexpr std::int64_t kListLimitMax = 2000;
inline constexpr std::int64_t kListOffsetMax = 1'000'000;
inline constexpr std::size_t kListQueryChars = 500;

using ListParameter = std::variant<std::string, std::int64_t>;

// Reads the arguments in a fixed order and refuses the first bad one ("invalid").
Result<json> list_memory_notes(Hub& hub, const json& args);

// Absent gives `fallback`; a non-negative JSON integer up to `max` is taken; anything else fails
// with ("invalid", "Invalid <name>").
Result<std::int64_t> bounded_int_arg(const json& args, std::string_view name, std::int64_t fallback, std::int64_t max);
// Absent or null gives none; a string is taken; anything else: ("invalid", "<name> must be text").
Result<std::optional<std::string>> list_text_arg(const json& args, std::string_view name);
// The note columns prefixed "m.", the body left out ("'' AS body").
std::string list_select_columns();
// Notes that are not retired and match the full-text terms.
Result<std::int64_t> count_live_matches(DbConn& conn, const std::string& terms);
Result<std::int64_t> count_list_rows(
    DbConn& conn, const std::string& from_where, const std::vector<ListParameter>& parameters);
// Note JSON with "highlights" {"topic", "text"} from the two columns after the note's.
Result<std::vector<json>> query_list_rows(
    DbConn& conn, const std::string& sql, const std::vector<ListParameter>& parameters);

} // namespace vindo::memory
