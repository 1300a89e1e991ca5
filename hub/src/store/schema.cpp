// Opening hub.db: connection settings, and the migration of any older file to the current
// schema, one step per version.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "store/checkpointer.hpp"
#include "store/context_cache.hpp"
#include "store/db.hpp"
#include "util/util.hpp"

namespace vindo {

namespace {

constexpr int kWriterFlags = 0x8046; // read-write, create, URI names, no connection mutex
constexpr int kReaderFlags = 0x8001; // read-only, no connection mutex

static_assert(kWriterFlags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(kReaderFlags == (SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));

// Version 1: the first tables. `rows` is still a table without rowid keyed by (chat_id, seq).
constexpr const char* kStep1 = R"SQL(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE sessions (
  token TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  seen_at INTEGER NOT NULL
);
CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE connections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  api TEXT NOT NULL,
  base_url TEXT NOT NULL,
  model TEXT NOT NULL,
  options TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE chats (
  id TEXT PRIMARY KEY,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  parent_id TEXT REFERENCES chats(id) ON DELETE CASCADE,
  task_name TEXT,
  title TEXT NOT NULL DEFAULT '',
  connection_id TEXT REFERENCES connections(id) ON DELETE SET NULL,
  model TEXT,
  effort TEXT,
  mode TEXT NOT NULL DEFAULT 'edit',
  status TEXT NOT NULL DEFAULT 'idle',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  activity_at INTEGER NOT NULL,
  last_seq INTEGER NOT NULL DEFAULT 0,
  read_seq INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  draft TEXT NOT NULL DEFAULT '',
  spend_micros INTEGER NOT NULL DEFAULT 0,
  limit_micros INTEGER,
  imported_from TEXT
);
CREATE INDEX chats_activity ON chats(archived, activity_at DESC);
CREATE INDEX chats_parent ON chats(parent_id);
CREATE TABLE rows (
  chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'done',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY (chat_id, seq)
) WITHOUT ROWID;
CREATE INDEX rows_kind ON rows(chat_id, kind, seq);
CREATE TABLE mail (
  id INTEGER PRIMARY KEY,
  root_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  sender TEXT NOT NULL,
  recipient TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  delivered_at INTEGER
);
CREATE INDEX mail_pending ON mail(recipient, delivered_at);
CREATE TABLE tasks (
  id INTEGER PRIMARY KEY,
  root_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  owner_id TEXT REFERENCES chats(id) ON DELETE SET NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'queued',
  pending TEXT,
  note TEXT NOT NULL DEFAULT '',
  question TEXT,
  options TEXT,
  result TEXT,
  origin TEXT NOT NULL DEFAULT 'owner',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  done_at INTEGER
);
CREATE INDEX tasks_root ON tasks(root_id, state);
CREATE TABLE task_events (
  id INTEGER PRIMARY KEY,
  task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  by TEXT NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX task_events_task ON task_events(task_id, id);
)SQL";

// Version 2: the searchable text of rows and its full-text index, filled from existing rows.
constexpr const char* kStep2 = R"SQL(
CREATE TABLE row_texts (
  id INTEGER PRIMARY KEY,
  chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  UNIQUE (chat_id, seq)
);
CREATE VIRTUAL TABLE rows_fts USING fts5(
  text, content='row_texts', content_rowid='id', tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER row_texts_ai AFTER INSERT ON row_texts BEGIN
  INSERT INTO rows_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER row_texts_ad AFTER DELETE ON row_texts BEGIN
  INSERT INTO rows_fts(rows_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER row_texts_au AFTER UPDATE ON row_texts BEGIN
  INSERT INTO rows_fts(rows_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO rows_fts(rowid, text) VALUES (new.id, new.text);
END;
INSERT INTO row_texts(chat_id, seq, kind, text)
SELECT chat_id, seq, kind, t FROM (
  SELECT chat_id, seq, kind,
    CASE kind
      WHEN 'tool' THEN substr(COALESCE(json_extract(body, '$.output'), ''), 1, 65536)
      WHEN 'mail' THEN (
        SELECT group_concat(json_extract(e.value, '$.text'), char(10))
        FROM json_each(body, '$.events') AS e
        WHERE json_extract(e.value, '$.text') IS NOT NULL)
      ELSE COALESCE(json_extract(body, '$.text'), '')
    END AS t
  FROM rows
  WHERE status NOT IN ('streaming', 'running')
    AND kind IN ('user', 'assistant', 'tool', 'mail', 'notice')
    AND json_valid(body)
  ORDER BY chat_id, seq
) WHERE t IS NOT NULL AND t != '';
)SQL";

// Version 3: the first form of the memory notes.
constexpr const char* kStep3 = R"SQL(
DROP TRIGGER IF EXISTS memories_ai;
DROP TRIGGER IF EXISTS memories_ad;
DROP TRIGGER IF EXISTS memories_au;
DROP TABLE IF EXISTS memories_fts;
DROP TABLE IF EXISTS memories;
CREATE TABLE memories (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  topic TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'active',
  question TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  used_at INTEGER,
  uses INTEGER NOT NULL DEFAULT 0,
  curated INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX memories_status ON memories(status, kind);
CREATE INDEX memories_curated ON memories(curated, status);
CREATE VIRTUAL TABLE memories_fts USING fts5(
  topic, text, content='memories', content_rowid='id', tokenize='porter unicode61'
);
CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN
  INSERT INTO memories_fts(rowid, topic, text) VALUES (new.id, new.topic, new.text);
END;
CREATE TRIGGER memories_ad AFTER DELETE ON memories BEGIN
  INSERT INTO memories_fts(memories_fts, rowid, topic, text) VALUES ('delete', old.id, old.topic, old.text);
END;
CREATE TRIGGER memories_au AFTER UPDATE OF topic, text ON memories BEGIN
  INSERT INTO memories_fts(memories_fts, rowid, topic, text) VALUES ('delete', old.id, old.topic, old.text);
  INSERT INTO memories_fts(rowid, topic, text) VALUES (new.id, new.topic, new.text);
END;
)SQL";

// Version 4: `rows` becomes a rowid table, keeping every row in (chat_id, seq) order.
constexpr const char* kStep4 = R"SQL(
CREATE TABLE rows_v4 (
  id INTEGER PRIMARY KEY,
  chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'done',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  body TEXT NOT NULL,
  UNIQUE (chat_id, seq)
);
INSERT INTO rows_v4(chat_id, seq, kind, status, created_at, updated_at, body)
  SELECT chat_id, seq, kind, status, created_at, updated_at, body FROM rows ORDER BY chat_id, seq;
DROP TABLE rows;
ALTER TABLE rows_v4 RENAME TO rows;
CREATE INDEX rows_kind ON rows(chat_id, kind, seq);
)SQL";

constexpr const char* kStep5 = R"SQL(
ALTER TABLE chats ADD COLUMN title_state TEXT NOT NULL DEFAULT '';
ALTER TABLE chats ADD COLUMN usage TEXT NOT NULL DEFAULT '{}';
)SQL";

constexpr const char* kStep6 = R"SQL(
CREATE TABLE browser_tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT '',
  due_at INTEGER,
  notes TEXT NOT NULL DEFAULT '',
  chat_id TEXT REFERENCES chats(id) ON DELETE SET NULL,
  position REAL NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  selected_tab TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE browser_tabs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES browser_tasks(id) ON DELETE CASCADE,
  parent_id TEXT,
  position REAL NOT NULL,
  url TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  favicon TEXT,
  parked INTEGER NOT NULL DEFAULT 1,
  opened_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX browser_tabs_task ON browser_tabs(task_id, position);
CREATE TABLE browser_favicons (
  key TEXT PRIMARY KEY,
  data TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)SQL";

constexpr const char* kStep7 = R"SQL(
ALTER TABLE chats ADD COLUMN engine TEXT NOT NULL DEFAULT 'vindo';
)SQL";

// Version 8: notes get scope, body and freshness, with versions, comments and evidence; the
// full-text index covers the body; existing notes get their first review date.
constexpr const char* kStep8 = R"SQL(
ALTER TABLE memories ADD COLUMN scope TEXT NOT NULL DEFAULT '';
ALTER TABLE memories ADD COLUMN body TEXT NOT NULL DEFAULT '';
ALTER TABLE memories ADD COLUMN verified_at INTEGER;
ALTER TABLE memories ADD COLUMN review_at INTEGER;
ALTER TABLE memories ADD COLUMN freshness TEXT NOT NULL DEFAULT 'fresh';
ALTER TABLE memories ADD COLUMN freshness_reason TEXT NOT NULL DEFAULT '';
CREATE TABLE memory_versions (
  id INTEGER PRIMARY KEY,
  memory_id INTEGER NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  topic TEXT NOT NULL,
  text TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  by TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '{}',
  reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX memory_versions_note ON memory_versions(memory_id, id);
CREATE TABLE memory_comments (
  id INTEGER PRIMARY KEY,
  memory_id INTEGER NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  author TEXT NOT NULL,
  text TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '{}',
  proposal TEXT,
  proposal_state TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX memory_comments_note ON memory_comments(memory_id, id);
CREATE TABLE memory_evidence (
  id INTEGER PRIMARY KEY,
  memory_id INTEGER NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  ref TEXT NOT NULL,
  hash TEXT,
  checked_at INTEGER,
  changed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX memory_evidence_note ON memory_evidence(memory_id, id);
CREATE INDEX memories_review ON memories(freshness, status, uses DESC);
CREATE INDEX memories_scope ON memories(scope);
DROP TRIGGER IF EXISTS memories_ai;
DROP TRIGGER IF EXISTS memories_ad;
DROP TRIGGER IF EXISTS memories_au;
DROP TABLE IF EXISTS memories_fts;
CREATE VIRTUAL TABLE memories_fts USING fts5(
  topic, text, body, content='memories', content_rowid='id', tokenize='porter unicode61'
);
CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN
  INSERT INTO memories_fts(rowid, topic, text, body) VALUES (new.id, new.topic, new.text, new.body);
END;
CREATE TRIGGER memories_ad AFTER DELETE ON memories BEGIN
  INSERT INTO memories_fts(memories_fts, rowid, topic, text, body)
    VALUES ('delete', old.id, old.topic, old.text, old.body);
END;
CREATE TRIGGER memories_au AFTER UPDATE OF topic, text, body ON memories BEGIN
  INSERT INTO memories_fts(memories_fts, rowid, topic, text, body)
    VALUES ('delete', old.id, old.topic, old.text, old.body);
  INSERT INTO memories_fts(rowid, topic, text, body) VALUES (new.id, new.topic, new.text, new.body);
END;
INSERT INTO memories_fts(memories_fts) VALUES ('rebuild');
UPDATE memories SET review_at = CASE kind
  WHEN 'knowledge' THEN updated_at + 2592000000
  WHEN 'lesson' THEN updated_at + 7776000000
  ELSE NULL END;
DELETE FROM settings WHERE key = 'memory.core';
)SQL";

// Version 9: the rows left open by a run that ended are found at start without reading every row.
constexpr const char* kStep9 = R"SQL(
CREATE INDEX rows_open ON rows(status) WHERE status IN ('streaming','running');
)SQL";

// Version 10: a chat's searchable texts get ids of their own range (the chat's key in the high 32
// bits, the row's seq in the low 32), so a search in one chat reads only that chat's stretch of
// each word's list instead of every match in the hub.
constexpr const char* kStep10 = R"SQL(
CREATE TABLE chat_keys (
  key INTEGER PRIMARY KEY,
  chat_id TEXT NOT NULL UNIQUE REFERENCES chats(id) ON DELETE CASCADE
);
INSERT INTO chat_keys(chat_id) SELECT DISTINCT chat_id FROM row_texts ORDER BY chat_id;
DROP TRIGGER row_texts_ai;
DROP TRIGGER row_texts_ad;
DROP TRIGGER row_texts_au;
DROP TABLE rows_fts;
CREATE TABLE row_texts_v10 (
  id INTEGER PRIMARY KEY,
  chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  UNIQUE (chat_id, seq)
);
INSERT INTO row_texts_v10(id, chat_id, seq, kind, text)
  SELECT (k.key << 32) | t.seq, t.chat_id, t.seq, t.kind, t.text
  FROM row_texts t JOIN chat_keys k ON k.chat_id = t.chat_id
  WHERE t.seq BETWEEN 0 AND 4294967295 AND k.key <= 2147483647
  ORDER BY 1;
DROP TABLE row_texts;
ALTER TABLE row_texts_v10 RENAME TO row_texts;
CREATE VIRTUAL TABLE rows_fts USING fts5(
  text, content='row_texts', content_rowid='id', tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER row_texts_ai AFTER INSERT ON row_texts BEGIN
  INSERT INTO rows_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER row_texts_ad AFTER DELETE ON row_texts BEGIN
  INSERT INTO rows_fts(rows_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER row_texts_au AFTER UPDATE ON row_texts BEGIN
  INSERT INTO rows_fts(rows_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO rows_fts(rowid, text) VALUES (new.id, new.text);
END;
INSERT INTO rows_fts(rows_fts) VALUES ('rebuild');
)SQL";

// Version 11: the chat list is read in its own order (pinned first, newest activity first) from
// the index, without sorting the whole list on every read.
constexpr const char* kStep11 = R"SQL(
DROP INDEX chats_activity;
CREATE INDEX chats_list ON chats(archived, pinned DESC, activity_at DESC);
)SQL";

// Version 12: search text is indexed after the row's commit, from markers that commit with the
// row. Rows of earlier versions that should have text and have none (imported rows, rows closed
// as stopped at a start) are marked once, so the indexer gives them their text.
constexpr const char* kStep12 = R"SQL(
CREATE TABLE row_texts_pending (
  chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  PRIMARY KEY (chat_id, seq)
) WITHOUT ROWID;
INSERT INTO row_texts_pending(chat_id, seq)
  SELECT r.chat_id, r.seq FROM rows r
  WHERE r.status NOT IN ('streaming', 'running')
    AND r.kind IN ('user', 'assistant', 'tool', 'mail', 'notice')
    AND NOT EXISTS (SELECT 1 FROM row_texts t WHERE t.chat_id = r.chat_id AND t.seq = r.seq)
  ORDER BY r.chat_id, r.seq;
)SQL";

// Version 13: the full-text index keeps the first one, two and three characters of every word as
// terms of their own. A search ends with the word being typed, matched as a prefix; without these
// the index gathers every match of that prefix in the hub before the chat's stretch is read, with
// them a prefix of up to three characters is read like a whole word, from the chat's stretch only.
constexpr const char* kStep13 = R"SQL(
DROP TRIGGER row_texts_ai;
DROP TRIGGER row_texts_ad;
DROP TRIGGER row_texts_au;
DROP TABLE rows_fts;
CREATE VIRTUAL TABLE rows_fts USING fts5(
  text, content='row_texts', content_rowid='id', tokenize='unicode61 remove_diacritics 2', prefix='1 2 3'
);
CREATE TRIGGER row_texts_ai AFTER INSERT ON row_texts BEGIN
  INSERT INTO rows_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER row_texts_ad AFTER DELETE ON row_texts BEGIN
  INSERT INTO rows_fts(rows_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER row_texts_au AFTER UPDATE ON row_texts BEGIN
  INSERT INTO rows_fts(rows_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO rows_fts(rowid, text) VALUES (new.id, new.text);
END;
INSERT INTO rows_fts(rows_fts) VALUES ('rebuild');
)SQL";

// Version 14: the start finds the chats a previous run left working, importing or asking for a
// title without reading every chat (each index holds only the chats in that state).
constexpr const char* kStep14 = R"SQL(
CREATE INDEX chats_working ON chats(status) WHERE status IN ('running','waiting','compacting');
CREATE INDEX chats_importing ON chats(status) WHERE status = 'importing';
CREATE INDEX chats_asking ON chats(title_state) WHERE title_state = 'asking';
)SQL";

// Version 15: the Memory page's figures are read, not counted: how many notes are live, need the
// owner and wait for the curator are kept in one row, moved by every change of a note in the
// same transaction, and the notes with a question, the live notes in order of change and the
// notes that need review in order of use are read from indexes that hold just them, so a page
// costs the same however many notes there are. The curator's fallback connection, the latest
// chat's, which the page shows too, is read from an index of the chats that have one.
constexpr const char* kStep15 = R"SQL(
CREATE TABLE memory_counts (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  live INTEGER NOT NULL,
  needing_review INTEGER NOT NULL,
  uncurated INTEGER NOT NULL
);
INSERT INTO memory_counts(id, live, needing_review, uncurated) SELECT 1,
  (SELECT count(*) FROM memories WHERE status!='retired'),
  (SELECT count(*) FROM memories WHERE status!='retired' AND (freshness!='fresh' OR status IN ('review','conflict')
    OR question IS NOT NULL)),
  (SELECT count(*) FROM memories WHERE curated=0 AND status='active' AND question IS NULL);
CREATE TRIGGER memories_counts_ai AFTER INSERT ON memories BEGIN
  UPDATE memory_counts SET
    live = live + (CASE WHEN new.status!='retired' THEN 1 ELSE 0 END),
    needing_review = needing_review + (CASE WHEN new.status!='retired' AND (new.freshness!='fresh'
      OR new.status IN ('review','conflict') OR new.question IS NOT NULL) THEN 1 ELSE 0 END),
    uncurated = uncurated + (CASE WHEN new.curated=0 AND new.status='active'
      AND new.question IS NULL THEN 1 ELSE 0 END)
  WHERE id = 1;
END;
CREATE TRIGGER memories_counts_ad AFTER DELETE ON memories BEGIN
  UPDATE memory_counts SET
    live = live - (CASE WHEN old.status!='retired' THEN 1 ELSE 0 END),
    needing_review = needing_review - (CASE WHEN old.status!='retired' AND (old.freshness!='fresh'
      OR old.status IN ('review','conflict') OR old.question IS NOT NULL) THEN 1 ELSE 0 END),
    uncurated = uncurated - (CASE WHEN old.curated=0 AND old.status='active'
      AND old.question IS NULL THEN 1 ELSE 0 END)
  WHERE id = 1;
END;
CREATE TRIGGER memories_counts_au AFTER UPDATE OF status, freshness, question, curated ON memories
WHEN old.status IS NOT new.status OR old.freshness IS NOT new.freshness OR old.question IS NOT new.question
  OR old.curated IS NOT new.curated
BEGIN
  UPDATE memory_counts SET
    live = live + (CASE WHEN new.status!='retired' THEN 1 ELSE 0 END)
      - (CASE WHEN old.status!='retired' THEN 1 ELSE 0 END),
    needing_review = needing_review + (CASE WHEN new.status!='retired' AND (new.freshness!='fresh'
      OR new.status IN ('review','conflict') OR new.question IS NOT NULL) THEN 1 ELSE 0 END)
      - (CASE WHEN old.status!='retired' AND (old.freshness!='fresh'
      OR old.status IN ('review','conflict') OR old.question IS NOT NULL) THEN 1 ELSE 0 END),
    uncurated = uncurated + (CASE WHEN new.curated=0 AND new.status='active'
      AND new.question IS NULL THEN 1 ELSE 0 END)
      - (CASE WHEN old.curated=0 AND old.status='active'
      AND old.question IS NULL THEN 1 ELSE 0 END)
  WHERE id = 1;
END;
CREATE INDEX memories_questions ON memories(updated_at DESC, id DESC) WHERE question IS NOT NULL;
CREATE INDEX memories_live_changed ON memories(updated_at DESC, id DESC) WHERE status!='retired';
CREATE INDEX memories_needing_review ON memories(uses DESC, updated_at DESC, id DESC)
  WHERE status!='retired' AND (freshness!='fresh' OR status IN ('review','conflict') OR question IS NOT NULL);
CREATE INDEX chats_connected_activity ON chats(activity_at DESC) WHERE connection_id IS NOT NULL;
)SQL";

// Version 16: a row that streams is stored as pieces beside it, each what came in about a second,
// rather than by rewriting its whole body every second; its final write drops them. Keyed by the
// row and the piece's number alone, a piece's commit writes one page of the table and no index.
constexpr const char* kStep16 = R"SQL(
CREATE TABLE row_pieces (
  chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  n INTEGER NOT NULL,
  piece TEXT NOT NULL,
  PRIMARY KEY (chat_id, seq, n)
) WITHOUT ROWID;
)SQL";

constexpr const char* kSteps[kSchemaVersion] = { kStep1, kStep2, kStep3, kStep4, kStep5, kStep6, kStep7, kStep8, kStep9,
    kStep10, kStep11, kStep12, kStep13, kStep14, kStep15, kStep16 };

Result<int> read_user_version(DbConn& conn)
{
    TRY_ASSIGN(Statement stmt, conn.prepare("PRAGMA user_version"));
    TRY(stmt.step_row());
    return static_cast<int>(stmt.int64(0));
}

// Each step runs with its version change in one transaction, so a crash part-way leaves the
// file at the previous version with nothing of the step applied, and the next start repeats it.
Result<void> migrate(DbConn& conn, int found)
{
    for (int step = std::max(found, 0) + 1; step <= kSchemaVersion; ++step) {
        TRY_ASSIGN(Transaction tx, Transaction::write(conn));
        TRY(conn.exec(kSteps[step - 1]));
        TRY(conn.exec("PRAGMA user_version=" + std::to_string(step)));
        TRY(tx.commit());
    }
    return {};
}

} // namespace

std::string_view schema_step_sql(int step)
{
    return step >= 1 && step <= kSchemaVersion ? kSteps[step - 1] : std::string_view();
}

namespace {

// Every chat is in these files. SQLite creates the write-ahead log and the shared-memory index
// with the database file's own mode, so a database created 0600 keeps all three private; files
// left readable by an earlier version are closed to other users here.
Result<void> restrict_database_files(const std::string& path)
{
    if (path.empty() || path == ":memory:" || path.starts_with("file:"))
        return {};
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return fail(io_error(errno));
    struct stat st { };
    if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 0077) != 0 && st.st_uid == ::geteuid())
        ::fchmod(fd.get(), 0600);
    for (const char* suffix : { "-wal", "-shm" }) {
        std::string side = path + suffix;
        UniqueFd f(::open(side.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (f.get() >= 0 && ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0
            && st.st_uid == ::geteuid())
            ::fchmod(f.get(), 0600);
    }
    return {};
}

} // namespace

Result<std::shared_ptr<Db>> open_database(const std::string& path)
{
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return fail(io_error(ec.value()));
    }

    TRY(restrict_database_files(path));
    // The database's assembled contexts live as long as the database itself.
    std::shared_ptr<Db> db(new Db, [](Db* d) {
        stop_checkpointer(d);
        detach_context_cache(d);
        delete d;
    });
    attach_context_cache(*db);
    db->path = path;
    TRY_ASSIGN(db->writer.conn, DbConn::open(path, kWriterFlags));
    DbConn& writer = *db->writer.conn;
    writer.wait_when_busy(10000);
    TRY(writer.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                    "PRAGMA temp_store=MEMORY;"));
    TRY_ASSIGN(int version, read_user_version(writer));
    if (version < kSchemaVersion)
        TRY(migrate(writer, version));

    for (auto& slot : db->readers) {
        // A failure drops the Db, which closes the readers opened so far.
        TRY_ASSIGN(slot.conn, DbConn::open(path, kReaderFlags));
        slot.conn->wait_when_busy(10000);
        TRY(slot.conn->exec("PRAGMA temp_store=MEMORY; PRAGMA query_only=ON;"));
    }
    TRY(start_checkpointer(*db));
    return db;
}

} // namespace vindo
