/*
 * Answers the client's import requests and keeps one record of import state per hub. A run request
 * is checked in full before it claims the single running slot; a detached thread then does the
 * job, frees the slot, keeps the result as the last one and announces it. Progress goes both into
 * the slot and out as events, so a status request and a subscriber get the same figures.
 * Cancelling only sets a shared flag, which the job or scan notices in its own time. The state's
 * mutex is held for short reads and updates, not while a job or scan works.
 */
#include "import/import_ops.hpp"

#include "util/fields.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "api/operation_table.hpp"
#include "import/catalog.hpp"
#include "import/connections.hpp"
#include "import/job.hpp"
#include "process/login_env.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo::import {

struct RunningImport {
    std::string run_id;
    json progress;
    // Shared with the job's input, so a store here reaches the worker thread.
    CancelFlag cancel;
};

struct ImportState {
    std::mutex mutex;
    // Being set is what makes another start answer "busy".
    std::optional<RunningImport> running;
    json last = nullptr;
    // The cancel flags of the scans under way, so that the hub's shutdown can end them.
    std::set<CancelFlag> scans;
    // Set once by stop_imports and not cleared again; a run or scan that starts later finds it
    // under the mutex.
    bool stopping = false;
};

namespace {

// Creates the state on first use. The static mutex keeps two threads from each making one, which
// would split the running slot. The reference is good only while the hub lives.
ImportState& state_of(Hub& hub)
{
    static std::mutex made;
    std::lock_guard lock(made);
    if (!hub.imports)
        hub.imports = std::make_shared<ImportState>();
    return *hub.imports;
}

// A missing or null list reads as empty, which is no error here: start_import refuses only when
// the connections are empty too. Repeated ids are kept, and run_import_job plans each chat once.
Result<std::vector<std::string>> read_chat_ids(const json& request)
{
    const json* chats = request.is_object() ? find_field(request, "chats") : nullptr;
    std::vector<std::string> ids;
    if (!chats || chats->is_null())
        return ids;
    if (!chats->is_array() || chats->size() > 10000)
        return fail("invalid", "chats must be a list of at most 10,000 chat ids");
    for (const auto& id : *chats) {
        // The type test has to come first, since get<std::string>() throws on other JSON types.
        if (!id.is_string() || id.get<std::string>().empty() || id.get<std::string>().size() > 512)
            return fail("invalid", "chats must be a list of chat ids");
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

Result<std::vector<ImportConnectionRequest>> read_connection_requests(const json& request)
{
    const json* list = request.is_object() ? find_field(request, "connections") : nullptr;
    std::vector<ImportConnectionRequest> out;
    if (!list || list->is_null())
        return out;
    if (!list->is_array() || list->size() > 128)
        return fail("invalid", "connections must be a list of at most 128");
    for (const auto& element : *list) {
        ImportConnectionRequest req;
        TRY_ASSIGN(req.id, required_string_field(element, "id"));
        TRY_ASSIGN(auto address, required_string_field(element, "address"));
        // Trimmed before the length check below, so surrounding space does not count towards the
        // limit. The id stays as sent because import_connection compares it exactly with the
        // sessions' profile ids.
        req.address = std::string(trim_unicode_space(address));
        const json* name = element.is_object() ? find_field(element, "name") : nullptr;
        if (name && name->is_string())
            req.name = std::string(trim_unicode_space(name->get<std::string>()));
        if (req.id.size() > 256 || req.address.size() > 2048 || req.name.size() > 200)
            return fail("invalid", "A connection field is too long");
        const json* reasoning = element.is_object() ? find_field(element, "reasoning") : nullptr;
        if (reasoning && !reasoning->is_null()) {
            if (!reasoning->is_boolean())
                return fail("invalid", "reasoning must be true or false");
            req.reasoning = reasoning->get<bool>();
        }
        out.push_back(std::move(req));
    }
    return out;
}

// Has the chats and connections lists of a normal result, both empty, so a client can walk either
// kind of result in the same way.
json failed_result(const std::string& run_id, const ApiError& error)
{
    return json { { "chats", json::array() }, { "connections", json::array() },
        { "error", { { "code", error.code }, { "message", error.message } } }, { "runId", run_id } };
}

// The thread's body. Holding the hub by shared_ptr keeps it alive while the detached thread runs,
// and the catch turns an exception from the job into a failed result, as one leaving a thread
// function would end the process.
void import_worker(std::shared_ptr<Hub> hub, ImportJobInput input)
{
    json result;
    try {
        auto outcome = run_import_job(*hub, input);
        result = outcome ? std::move(*outcome) : failed_result(input.run_id, outcome.error());
    } catch (...) {
        result = failed_result(input.run_id, ApiError { "internal", "The import stopped unexpectedly" });
    }
    auto& state = state_of(*hub);
    {
        // Both change under one lock, so a status request cannot find the run gone and its result
        // not yet there. The event follows, so a client that reacts to it with a new run finds the
        // slot free.
        std::lock_guard lock(state.mutex);
        state.running.reset();
        state.last = result;
    }
    publish_event(
        *hub->bus, { "sidebar" }, "import.finished", json { { "result", result }, { "runId", input.run_id } });
}

} // namespace

Result<json> start_import(const std::shared_ptr<Hub>& hub, const json& request)
{
    TRY_ASSIGN(auto root, resolve_import_root(*hub, request));
    TRY_ASSIGN(auto chats, read_chat_ids(request));
    TRY_ASSIGN(auto connections, read_connection_requests(request));
    if (chats.empty() && connections.empty())
        return fail("invalid", "Choose at least one chat or connection");
    const json* add = request.is_object() ? find_field(request, "addProjects") : nullptr;
    // Only an explicit false turns projects off; a missing field, null or another type leaves them
    // on.
    bool add_projects = !(add && add->is_boolean() && !add->get<bool>());

    ImportJobInput input { new_id(), root, std::move(chats), std::move(connections), add_projects,
        std::make_shared<std::atomic<bool>>(false) };
    auto& state = state_of(*hub);
    {
        std::lock_guard lock(state.mutex);
        // Test and claim share one lock, so of two requests at the same moment one gets "busy".
        if (state.running)
            return fail("busy", "An import is already running");
        // The total starts as the number of chats asked for and becomes the plan's size with the
        // first progress: 2 chats with 3 sub-agents between them go from 2 to 5.
        state.running = RunningImport { input.run_id,
            json { { "done", 0 }, { "runId", input.run_id }, { "total", input.chats.size() } }, input.cancel };
        if (state.stopping)
            input.cancel->store(true);
    }
    // Copied now, because the input is moved into the thread.
    std::string run_id = input.run_id;
    try {
        std::thread(import_worker, hub, std::move(input)).detach();
    } catch (...) {
        // No worker exists to free the slot, so it is freed here; otherwise later runs would be
        // refused as busy.
        std::lock_guard lock(state.mutex);
        state.running.reset();
        return fail("internal", "The import could not be started");
    }
    return json { { "runId", run_id } };
}

json import_status(Hub& hub)
{
    auto& state = state_of(hub);
    std::lock_guard lock(state.mutex);
    json running = nullptr;
    if (state.running)
        running = json { { "progress", state.running->progress }, { "runId", state.running->run_id } };
    return json { { "last", state.last }, { "running", running } };
}

Result<json> scan_import(Hub& hub, const std::string& root)
{
    auto& state = state_of(hub);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        // Registering and looking at stopping under one lock leaves no gap: either stop_imports
        // finds this flag in the set, or the scan finds stopping already set.
        std::lock_guard lock(state.mutex);
        state.scans.insert(cancel);
        if (state.stopping)
            cancel->store(true);
    }
    auto out = scan_import_source(hub, root, cancel);
    {
        std::lock_guard lock(state.mutex);
        state.scans.erase(cancel);
    }
    return out;
}

void stop_imports(Hub& hub)
{
    auto& state = state_of(hub);
    std::lock_guard lock(state.mutex);
    state.stopping = true;
    if (state.running)
        state.running->cancel->store(true);
    for (const auto& scan : state.scans)
        scan->store(true);
}

// Sets the flag and returns. The slot stays taken until the worker ends, so a new run straight
// afterwards can still be "busy". Scans are not touched.
json cancel_import(Hub& hub)
{
    auto& state = state_of(hub);
    std::lock_guard lock(state.mutex);
    if (!state.running)
        return json { { "cancelled", false } };
    state.running->cancel->store(true);
    return json { { "cancelled", true } };
}

void publish_import_progress(
    ImportProgressTracker& tracker, const std::string& title, std::uint64_t item_bytes, bool force, double fraction)
{
    auto now = std::chrono::steady_clock::now();
    // Unforced calls pass at most once in 150 ms. A forced one always passes and restarts that
    // interval.
    if (!force && (now < tracker.last_published || now - tracker.last_published < std::chrono::milliseconds(150)))
        return;
    tracker.last_published = now;
    if (!(fraction >= 0)) // also a fraction that is not a number
        fraction = 0;
    fraction = std::min(fraction, 1.0);
    // With 6000 bytes done and a 2000-byte item at 0.25, the payload reports 6500.
    auto part = static_cast<std::uint64_t>(fraction * static_cast<double>(item_bytes));
    json payload { { "bytesDone", tracker.bytes_done + part }, { "bytesTotal", tracker.bytes_total },
        { "done", tracker.done }, { "runId", tracker.run_id }, { "title", title }, { "total", tracker.total } };
    auto& state = state_of(*tracker.hub);
    {
        std::lock_guard lock(state.mutex);
        if (state.running)
            state.running->progress = payload;
    }
    publish_event(*tracker.hub->bus, { "sidebar" }, "import.progress", std::move(payload));
}

} // namespace vindo::import

namespace vindo {

Result<json> handle_import_request(const std::shared_ptr<Hub>& hub, const std::string& op, const json& request)
{
    if (op == "import.run")
        return import::start_import(hub, request);
    if (op == "import.status")
        return import::import_status(*hub);
    if (op == "import.cancel")
        return import::cancel_import(*hub);
    if (op == "import.check")
        return import::check_import_address(request);
    // The root is resolved first, so a bad one fails before a scan is registered.
    if (op == "import.scan") {
        TRY_ASSIGN(auto root, import::resolve_import_root(*hub, request));
        return import::scan_import(*hub, root);
    }
    return fail("unknown_op", "Unknown import operation");
}

void register_import_operations()
{
    // These three are answered directly in the coroutine, unlike the run and the scan, which go to
    // the blocking pool.
    for (const char* name : { "import.check", "import.status", "import.cancel" })
        server::register_operation(name, [](server::OperationCall call) -> boost::asio::awaitable<Result<json>> {
            co_return handle_import_request(call.hub, call.op, call.request);
        });
    // A run's start reads the login HOME and writes: once the environment is captured, and on the
    // blocking pool, never on the thread that serves the connection.
    const server::OperationHandler start
        = server::blocking_operation(handle_import_request, "The import did not start");
    server::register_operation(
        "import.run", [start](server::OperationCall call) -> boost::asio::awaitable<Result<json>> {
            co_await login_environment_ready(call.hub->child_env);
            co_return co_await start(std::move(call));
        });
    server::register_operation(
        "import.scan", server::blocking_operation(handle_import_request, "The scan stopped unexpectedly"));
}

} // namespace vindo
