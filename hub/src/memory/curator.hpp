#pragma once
// The memory curator: a background task that, from time to time, hands the notes nobody has
// tended yet to a model and applies the tidying actions it proposes (merge, reword, retire,
// confirm, or a conflict question for the owner). Its state between runs is the run record in
// the setting "memory.curator"; one run per database at a time (the run guard).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/note.hpp"
#include "store/connections.hpp"
#include "util/async.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::memory {

// ---- State and status ------------------------------------------------------------------------

inline constexpr std::string_view kNoConnectionMessage
    = "The curator needs a connection: start a chat, or choose one on the Memory page";

// One claimed run of the curator on one database; the claim ends when the guard is destroyed,
// also when the run's task is abandoned midway.
class CuratorRunGuard {
public:
    explicit CuratorRunGuard(std::string path)
        : path_(std::move(path))
    {
    }
    ~CuratorRunGuard();
    CuratorRunGuard(CuratorRunGuard&& other) noexcept
        : path_(std::move(other.path_))
        , owned_(std::exchange(other.owned_, false))
    {
    }
    CuratorRunGuard(const CuratorRunGuard&) = delete;
    CuratorRunGuard& operator=(const CuratorRunGuard&) = delete;
    CuratorRunGuard& operator=(CuratorRunGuard&&) = delete;

private:
    std::string path_;
    bool owned_ = true;
};

// Nothing when a run on an equal path (compared by components) is in progress.
std::optional<CuratorRunGuard> claim_curator_run(const std::string& path);
bool curator_run_in_progress(const std::string& path);
// The database file the guard is keyed by.
std::string curator_db_path(Hub& hub);

// Stores the record under "memory.curator"; a failed write is only logged.
void record_curator_run(Db& db, const json& record);
// The run record as stored, an empty object when it is missing or not JSON.
Result<json> read_curator_record(Db& db);
Result<Connection> curator_connection(Hub& hub);
Result<std::optional<std::string>> latest_chat_connection(DbConn& reader);
Result<std::int64_t> count_uncurated(Db& db);
struct UncuratedStats {
    std::int64_t count = 0;
    std::int64_t newest = 0; // 0 when no note waits
};
Result<UncuratedStats> uncurated_stats(Db& db);
Result<bool> any_chat_busy(Db& db);
Result<json> curator_status(Hub& hub);

// ---- Batch -----------------------------------------------------------------------------------

inline constexpr std::int64_t kCuratorPickLimit = 24;
inline constexpr std::size_t kCuratorBatchLimit = 60;
inline constexpr std::size_t kExcerptChars = 8000;
inline constexpr std::size_t kEvidenceTextLimit = 262'144;
inline constexpr std::size_t kExcerptBudget = 32'000;
inline constexpr std::size_t kBodyBudget = 32'000;

struct CuratorBatch {
    std::vector<MemoryNote> notes; // the new notes first, then the related ones
    std::set<std::int64_t> new_ids;
    std::map<std::int64_t, std::vector<json>> files; // every note has an entry
    std::map<std::int64_t, std::string> bodies; // only the bodies that fitted
};

Result<std::vector<std::int64_t>> pick_curator_notes(DbConn& reader);
Result<CuratorBatch> prepare_curator_batch(Hub& hub);
// The whole text of an evidence file, or none when it cannot be read as bounded UTF-8 text. Without
// an agent sandbox the hub reads it itself, never blocking on a FIFO or device swapped in.
std::optional<std::string> read_evidence_text(Db& db, const std::string& path);
// {"complete", "hash", "id", "path", "text"} of one file.
json evidence_excerpt(const json& entry_id, const std::string& path, const std::string& text);
json curator_note_line(const CuratorBatch& batch, const MemoryNote& note, std::int64_t now);
std::string curator_note_lines(const CuratorBatch& batch);
std::set<std::int64_t> batch_ids(const CuratorBatch& batch);

// ---- Request and reply -----------------------------------------------------------------------

inline constexpr std::size_t kCuratorActionLimit = 40;

struct CuratorReply {
    std::vector<json> actions; // at most 40, in the model's order
    json usage; // as the provider reported it; null when none came
};

struct CuratorChoice {
    std::string label;
    std::vector<std::int64_t> keep;
    std::optional<std::string> text;
};

enum class CuratorActionKind { Merge, Update, Retire, Confirm, Conflict };

struct CuratorAction {
    CuratorActionKind kind = CuratorActionKind::Retire;
    std::vector<std::int64_t> ids; // merge and conflict
    std::int64_t id = 0; // update, retire and confirm
    std::string text; // merge and update
    std::string reason;
    std::string question; // conflict
    std::vector<CuratorChoice> choices; // conflict
};

extern const std::string_view kCuratorInstructions;

// The body of the request: model, output limit and instructions role from the options.
json curator_request_body(const Connection& connection, const CuratorBatch& batch);
// Sends the batch to the connection's model through the hub's provider exchange, under one
// five-minute deadline for everything but the parse.
awaitable<Result<CuratorReply>> request_curator_reply(
    std::shared_ptr<Hub> hub, Connection connection, std::shared_ptr<const CuratorBatch> batch);
Result<std::vector<json>> parse_curator_reply(std::string_view text);
std::optional<CuratorAction> parse_curator_actions(const json& value, const std::set<std::int64_t>& ids);
std::optional<std::vector<std::int64_t>> parse_curator_ids(const json& value, const std::set<std::int64_t>& ids);
std::optional<std::string> curator_text_field(const json& value, std::size_t max_chars);

// ---- Actions ---------------------------------------------------------------------------------

struct CuratorTally {
    std::vector<std::int64_t> changed;
    std::int64_t applied = 0;
    std::int64_t asked = 0;
    std::int64_t skipped = 0;
    bool core_changed = false;
};

// Every action in one transaction on the writer; a failure leaves the notes as they were.
Result<CuratorTally> apply_curator_actions(
    Db& db, const CuratorBatch& batch, const std::vector<CuratorAction>& actions);
bool evidence_fully_shown(Db& db, const std::map<std::int64_t, std::vector<json>>& files, std::int64_t id);

// ---- Loop and run ----------------------------------------------------------------------------

inline constexpr std::chrono::seconds kCuratorTick { 30 };

// One run: the batch to the model and its actions applied; the result object or the error.
awaitable<Result<json>> run_curator(std::shared_ptr<Hub> hub);

// Whether a run is due: n notes wait, the newest changed at `newest`, the last run at `last_run`.
bool curator_gate_open(std::int64_t n, std::int64_t newest, bool busy, std::int64_t last_run, std::int64_t now);

// Where the loop takes its time from: the tick timer and the wall clock of the gate.
struct CuratorClock {
    std::shared_ptr<Clock> ticks;
    std::function<std::int64_t()> wall;
};
CuratorClock system_curator_clock();

// The task body: a tick every 30 s (the first at once); ends when the hub is gone.
awaitable<void> curator_loop(std::weak_ptr<Hub> weak, CuratorClock clock);

// The running loop of one hub, so the orderly shutdown can end it.
struct CuratorTask {
    std::mutex mutex;
    TaskHandle handle;
};

// Starts the loop on the engine's runtime and returns at once.
void start_curator(const std::shared_ptr<Hub>& hub, CuratorTask& task);
// Cancels the loop (and any run it is waiting for) and waits for it to end.
void stop_curator(CuratorTask& task);

} // namespace vindo::memory
