#pragma once
// The rows a model sees: from the latest finished compaction's keep point, with a seed row at
// the head replaced by the context it stands for.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/rows.hpp"

namespace vindo {

// Depths 0 to 15 are expanded; deeper seeds stay as ordinary rows (this also ends cycles).
constexpr int kMaxSeedDepth = 15;

// A JSON number written as an integer that fits a signed 64-bit value.
std::optional<std::int64_t> json_int64(const json& value);

Result<std::vector<Row>> query_context_rows(DbConn& conn, const std::string& chat_id, std::int64_t up_to);
Result<std::vector<Row>> collect_model_context(DbConn& conn, const std::string& chat_id, std::int64_t up_to, int depth);
Result<std::vector<Row>> read_model_context(Db& db, const std::string& chat_id);

} // namespace vindo
