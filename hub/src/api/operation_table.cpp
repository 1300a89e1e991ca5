/*
 * Keeps one process-wide registry of operation names and supplies the adapters that turn plain
 * functions into awaitable handlers. Registration stores a handler under an exclusive lock;
 * lookups copy a shared pointer out under a shared lock, so the handler runs with no lock held.
 * The inline adapters produce types that registration recognises, which lets a connection call the
 * bare function directly and skip the coroutine. When such a call goes through the coroutine
 * instead and is refused a reader, it is repeated on the blocking pool. The other adapters go to
 * that pool from the start.
 */
#include "api/operation_table.hpp"
#include "api/inline_operations.hpp"

#include <atomic>
#include <map>
#include <shared_mutex>

#include "store/db.hpp"
#include "util/async.hpp"

namespace vindo::server {

namespace {

// The mutex guards the maps. Handlers sit behind shared pointers to const, so replacing a
// registration leaves a handler that a lookup already returned alive and unchanged.
struct OperationTable {
    std::shared_mutex mutex;
    // Moved after every registration.
    std::atomic<std::uint64_t> version { 0 };
    std::map<std::string, std::shared_ptr<const OperationHandler>, std::less<>> exact;
    std::map<std::string, std::shared_ptr<const OperationHandler>, std::less<>> families;
    std::map<std::string, std::shared_ptr<const OrderedOperationHandler>, std::less<>> ordered;
    std::map<std::string, std::shared_ptr<const TextOperationHandler>, std::less<>> text;
    // The functions behind the exact names registered through inline_operation, and behind the
    // text names registered through inline_text_operation.
    std::map<std::string, std::shared_ptr<const InlineOperationFunction>, std::less<>> inline_functions;
    std::map<std::string, std::shared_ptr<const InlineOperationFunction>, std::less<>> inline_text_functions;
};

using InlineJsonFunction = std::function<Result<json>(Hub& hub, const std::string& op, const json& request)>;

// An inline operation whose read found every reader busy runs again on the blocking pool and waits
// for one there: the thread it was asked on serves other connections.
template <class R> boost::asio::awaitable<Result<R>> on_pool(std::function<Result<R>()> work)
{
    auto running = run_blocking(std::move(work));
    auto outcome = co_await std::move(running);
    // Two layers of failure: an empty outcome means the task ended without a result, while an
    // error returned by the work itself is inside the outcome and passes through below.
    if (!outcome)
        co_return fail("internal", "The operation stopped unexpectedly");
    co_return std::move(*outcome);
}

// What inline_operation builds: recognisable in the table, so the function can be run directly;
// `text` is the same function writing its result as text, for a connection that answers inline.
struct InlineHandler {
    std::shared_ptr<const InlineJsonFunction> f;
    std::shared_ptr<const InlineOperationFunction> text;

    // Static, with `f` taken by value, so the coroutine's frame owns the function and does not
    // depend on the InlineHandler object while it is suspended.
    static boost::asio::awaitable<Result<json>> run(std::shared_ptr<const InlineJsonFunction> f, OperationCall call)
    {
        {
            // The guard's scope closes before anything is awaited, so it covers the direct call
            // alone. After a refusal the answer is dropped, even a successful one, and the
            // function runs a second time: whatever it does before or after the refused read must
            // bear repeating.
            NoReaderWait no_wait;
            auto answered = (*f)(*call.hub, call.op, call.request);
            if (!no_wait.refused())
                co_return answered;
        }
        // The request is moved only now, because the first attempt read it by reference. The
        // closure owns everything it uses, including a share of the hub, since it runs on another
        // thread.
        std::function<Result<json>()> work
            = [f, hub = call.hub, op = call.op, request = std::move(call.request)] { return (*f)(*hub, op, request); };
        auto running = on_pool<json>(std::move(work));
        co_return co_await std::move(running);
    }
    boost::asio::awaitable<Result<json>> operator()(OperationCall call) const { return run(f, std::move(call)); }
};

// What inline_text_operation builds.
struct InlineTextHandler {
    std::shared_ptr<const InlineOperationFunction> f;

    static boost::asio::awaitable<Result<JsonText>> run(
        std::shared_ptr<const InlineOperationFunction> f, OperationCall call)
    {
        // Declared outside the guard's scope so that either attempt can fill it; empty after the
        // block means the read was refused.
        std::optional<Result<std::string>> written;
        {
            NoReaderWait no_wait;
            written.emplace((*f)(*call.hub, call.op, call.request));
            if (no_wait.refused())
                written.reset();
        }
        if (!written) {
            std::function<Result<std::string>()> work
                = [f, hub = call.hub, op = call.op, request = std::move(call.request)] {
                      return (*f)(*hub, op, request);
                  };
            auto running = on_pool<std::string>(std::move(work));
            written.emplace(co_await std::move(running));
        }
        if (!*written)
            co_return fail(written->error());
        co_return JsonText { std::move(**written) };
    }
    boost::asio::awaitable<Result<JsonText>> operator()(OperationCall call) const { return run(f, std::move(call)); }
};

// Runs `f` on the blocking pool; a task that ends without a result fails with ("internal", `stopped`).
template <class R>
boost::asio::awaitable<Result<R>> on_blocking_pool(
    std::function<Result<R>(std::shared_ptr<Hub>, const std::string&, const json&)> f, OperationCall call,
    std::string stopped)
{
    // Moves the function and request into the closure, so the pool thread uses no reference to
    // this coroutine's parameters.
    std::function<Result<R>()> work = [f = std::move(f), hub = call.hub, op = call.op,
                                          request = std::move(call.request)] { return f(hub, op, request); };
    auto running = run_blocking(std::move(work));
    auto outcome = co_await std::move(running);
    if (!outcome)
        co_return fail("internal", std::move(stopped));
    co_return std::move(*outcome);
}

OperationTable& table()
{
    // Built on first use, so a registration cannot meet an unconstructed table, whatever the order
    // of static initialisation.
    static OperationTable t;
    return t;
}

} // namespace

void register_operation(const std::string& name, OperationHandler handler)
{
    auto& t = table();
    std::unique_lock lock(t.mutex);
    // The number moves under the exclusive lock, before the maps change. A caller that sees the
    // new number and then looks up waits for the lock and gets the new handler.
    t.version.fetch_add(1, std::memory_order_release);
    // The target matches only when the handler holds an InlineHandler itself; one wrapped by
    // pool_task_operation is not recognised. This must precede the move below, and the erase keeps
    // a replaced name from still answering through its old function.
    if (const auto* direct = handler.target<InlineHandler>())
        t.inline_functions[name] = direct->text;
    else
        t.inline_functions.erase(name);
    t.exact[name] = std::make_shared<const OperationHandler>(std::move(handler));
}

std::uint64_t operation_table_version()
{
    // A caller that caches a lookup must read this before looking up. Read afterwards, the number
    // could already belong to a later registration and make an outdated answer seem current.
    return table().version.load(std::memory_order_acquire);
}

std::shared_ptr<const InlineOperationFunction> find_inline_operation(const std::string& op)
{
    auto& t = table();
    std::shared_lock lock(t.mutex);
    // The registration the dispatcher would use decides: text first, then ordered, then exact.
    if (t.text.count(op) != 0) {
        // A text registration settles the matter: if it is not inline the answer is null, even
        // when the same name also has an inline exact registration.
        auto it = t.inline_text_functions.find(op);
        return it == t.inline_text_functions.end() ? nullptr : it->second;
    }
    auto it = t.inline_functions.find(op);
    // Family handlers are not recorded as inline, so an operation served only by its prefix gives
    // null here too.
    if (it == t.inline_functions.end() || t.ordered.count(op) != 0)
        return nullptr;
    return it->second;
}

void register_operation_family(const std::string& prefix, OperationHandler handler)
{
    auto& t = table();
    std::unique_lock lock(t.mutex);
    t.version.fetch_add(1, std::memory_order_release);
    t.families[prefix] = std::make_shared<const OperationHandler>(std::move(handler));
}

void register_ordered_operation(const std::string& name, OrderedOperationHandler handler)
{
    auto& t = table();
    std::unique_lock lock(t.mutex);
    t.version.fetch_add(1, std::memory_order_release);
    t.ordered[name] = std::make_shared<const OrderedOperationHandler>(std::move(handler));
}

std::shared_ptr<const OrderedOperationHandler> find_ordered_operation(const std::string& op)
{
    auto& t = table();
    std::shared_lock lock(t.mutex);
    auto it = t.ordered.find(op);
    return it == t.ordered.end() ? nullptr : it->second;
}

void register_text_operation(const std::string& name, TextOperationHandler handler)
{
    auto& t = table();
    std::unique_lock lock(t.mutex);
    t.version.fetch_add(1, std::memory_order_release);
    if (const auto* direct = handler.target<InlineTextHandler>())
        t.inline_text_functions[name] = direct->f;
    else
        t.inline_text_functions.erase(name);
    t.text[name] = std::make_shared<const TextOperationHandler>(std::move(handler));
}

std::shared_ptr<const TextOperationHandler> find_text_operation(const std::string& op)
{
    auto& t = table();
    std::shared_lock lock(t.mutex);
    auto it = t.text.find(op);
    return it == t.text.end() ? nullptr : it->second;
}

std::shared_ptr<const OperationHandler> find_operation(const std::string& op)
{
    auto& t = table();
    std::shared_lock lock(t.mutex);
    if (auto it = t.exact.find(op); it != t.exact.end())
        return it->second;
    std::shared_ptr<const OperationHandler> best;
    std::size_t best_size = 0;
    // With "browser." (8 characters) and "browser.tab." (12) registered, "browser.tab.x" goes to
    // the second. Comparing with >= lets an empty prefix match as the last resort, since best_size
    // starts at 0.
    for (const auto& [prefix, handler] : t.families)
        if (op.starts_with(prefix) && prefix.size() >= best_size) {
            best = handler;
            best_size = prefix.size();
        }
    return best;
}

OperationHandler inline_operation(std::function<Result<json>(Hub& hub, const std::string& op, const json& request)> f)
{
    auto built = std::make_shared<const InlineJsonFunction>(std::move(f));
    // Both forms share one function: this one captures its own pointer to `built`, so moving
    // `built` into the handler below leaves it valid.
    auto text = std::make_shared<const InlineOperationFunction>(
        [built](Hub& hub, const std::string& op, const json& request) -> Result<std::string> {
            auto result = (*built)(hub, op, request);
            if (!result)
                return fail(result.error());
            return dump_json(*result);
        });
    return InlineHandler { std::move(built), std::move(text) };
}

TextOperationHandler inline_text_operation(
    std::function<Result<std::string>(Hub& hub, const std::string& op, const json& request)> f)
{
    return InlineTextHandler { std::make_shared<const InlineOperationFunction>(std::move(f)) };
}

OperationHandler blocking_operation(
    std::function<Result<json>(std::shared_ptr<Hub> hub, const std::string& op, const json& request)> f,
    std::string stopped)
{
    // A plain lambda, not a coroutine: it copies `f` and `stopped` into on_blocking_pool's own
    // parameters, so the handler stays reusable and the running call does not refer back to it.
    return [f = std::move(f), stopped = std::move(stopped)](
               OperationCall call) { return on_blocking_pool<json>(f, std::move(call), stopped); };
}

OperationHandler pool_task_operation(OperationHandler handler)
{
    // This lambda is a coroutine that reads its captured handler after an await, so whoever calls
    // it must hold the pointer from the lookup until the reply is in.
    return [handler = std::move(handler)](OperationCall call) -> boost::asio::awaitable<Result<json>> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Copied before `call` is moved into the handler on the next line; run_on needs the name
        // afterwards.
        std::string name = call.op;
        auto running = handler(std::move(call));
        co_return co_await run_on(blocking_executor(ex), std::move(running), std::move(name));
    };
}

OrderedOperationHandler blocking_ordered_operation(
    std::function<Result<ordered_json>(std::shared_ptr<Hub> hub, const std::string& op, const json& request)> f,
    std::string stopped)
{
    return [f = std::move(f), stopped = std::move(stopped)](
               OperationCall call) { return on_blocking_pool<ordered_json>(f, std::move(call), stopped); };
}

TextOperationHandler blocking_text_operation(
    std::function<Result<std::string>(std::shared_ptr<Hub> hub, const std::string& op, const json& request)> f,
    std::string stopped)
{
    // Also a coroutine lambda: its captures are read once it is awaited, so the stored handler has
    // to live that long.
    return [f = std::move(f), stopped = std::move(stopped)](
               OperationCall call) -> boost::asio::awaitable<Result<JsonText>> {
        auto running = on_blocking_pool<std::string>(f, std::move(call), stopped);
        auto written = co_await std::move(running);
        if (!written)
            co_return fail(written.error());
        co_return JsonText { std::move(*written) };
    };
}

} // namespace vindo::server
