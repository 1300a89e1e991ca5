#pragma once
// The rows store: the numbered transcript of each chat.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "util/json.hpp"

namespace vindo {

struct Row {
    std::string chat_id;
    std::int64_t seq = 0;
    std::string kind;
    std::string status;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    json body;
};

struct RowPage {
    std::vector<Row> rows; // ascending by seq
    bool has_older = false;
    bool has_newer = false;
};

// The seven columns every row read selects, in this order.
inline constexpr const char* kRowColumns = "chat_id, seq, kind, status, created_at, updated_at, body";

// The wire form: chatId, seq, kind, status, createdAt, updatedAt, body (in this order).
ordered_json serialize_row(const Row& row);
Result<Row> deserialize_row(const json& value);
// Appends that wire form up to its body, to the "body" key: a writer of a long row puts its
// body after it without copying it into a document first.
void write_row_head(std::string& out, const Row& row);
// {"hasNewer", "hasOlder", "rows"}; each row keeps its wire field order.
ordered_json row_page_to_json(const RowPage& page);

// A row from a result of the seven columns, read on `conn`; a body that is not JSON reads as null.
// A row that streams reads with the pieces stored beside it.
Row row_from_sql(DbConn& conn, const Statement& stmt);
// One row from a statement selecting the seven columns with (?1, ?2), or the "no row" failure.
Result<Row> query_one_row(DbConn& conn, std::string_view sql, const std::string& a, std::int64_t b);
Result<Row> query_one_row(DbConn& conn, std::string_view sql, const std::string& a, const std::string& b);

// Appends inside an open writer transaction (raises last_seq and activity time).
Result<Row> insert_row(
    DbConn& tx, const std::string& chat_id, const std::string& kind, const std::string& status, const json& body);
Result<Row> append_row(
    Db& db, const std::string& chat_id, const std::string& kind, const std::string& status, const json& body);
Result<Row> update_row(
    Db& db, const std::string& chat_id, std::int64_t seq, const std::string& status, const json& body);
// Changes a row inside an open writer transaction and gives it as stored; once committed the
// caller reports it with note_rows_changed, as update_row does.
Result<Row> change_row(
    DbConn& tx, const std::string& chat_id, std::int64_t seq, const std::string& status, const json& body);
// change_row for a caller that holds the body as its text (dump_json_sized's): the row comes back
// with a null body rather than a copy of a body that may be many megabytes, and the caller need not
// hold the document while storage copies the text.
Result<Row> change_row_head(
    DbConn& tx, const std::string& chat_id, std::int64_t seq, const std::string& status, const std::string& body_text);
Result<void> delete_row(Db& db, const std::string& chat_id, std::int64_t seq);
Result<Row> get_row(Db& db, const std::string& chat_id, std::int64_t seq);
Result<std::optional<Row>> first_row_of_kind(Db& db, const std::string& chat_id, const std::string& kind);

Result<RowPage> page_rows(Db& db, const std::string& chat_id, std::optional<std::int64_t> before,
    std::optional<std::int64_t> after, std::int64_t count, std::int64_t budget);
Result<RowPage> page_rows_around(
    Db& db, const std::string& chat_id, std::int64_t seq, std::int64_t count, std::int64_t budget);

// The page page_rows (or, with `around`, page_rows_around) reads, as the JSON text of
// row_page_to_json: a finished row's body goes out as it is stored, never parsed.
Result<std::string> page_rows_text(Db& db, const std::string& chat_id, std::optional<std::int64_t> before,
    std::optional<std::int64_t> after, std::optional<std::int64_t> around, std::int64_t count, std::int64_t budget);

// A seed row keeps only chatId, upTo, fork and fromTitle for clients; other rows unchanged.
Row seed_row_for_client(const Row& row);

// The paused notice body: reason followed by what resuming does.
json paused_notice(std::string_view reason);

} // namespace vindo
