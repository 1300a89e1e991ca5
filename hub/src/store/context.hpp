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

// What a context read rested on besides the chat's rows after these seqs: a change at or below
// `settled_through` in the chat itself, or any change in a `sources` chat, can change the list.
struct ContextShape {
    std::int64_t settled_through = 0; // the checkpoint's or the expanded seed's seq, the keep point
    std::vector<std::string> sources; // chats whose rows a seed at the head stands for
};

Result<std::vector<Row>> query_context_rows(DbConn& conn, const std::string& chat_id, std::int64_t up_to);
Result<std::vector<Row>> collect_model_context(
    DbConn& conn, const std::string& chat_id, std::int64_t up_to, int depth, ContextShape* shape = nullptr);
Result<std::vector<Row>> read_model_context(Db& db, const std::string& chat_id);

} // namespace vindo
