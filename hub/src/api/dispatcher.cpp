#include "api/dispatcher.hpp"

#include <array>
#include <cmath>

#include <boost/asio/this_coro.hpp>

#include "api/connection_ops.hpp"
#include "api/engine_ops.hpp"
#include "api/operation_table.hpp"
#include "api/operations.hpp"
#include "engine/outside_engines.hpp"
#include "process/login_env.hpp"
#include "server/client_connection.hpp"
#include "server/sessions.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"

namespace vindo::server {

namespace asio = boost::asio;

namespace {

std::optional<std::string> login_home(Hub& hub)
{
    for (const auto& [name, value] : hub.child_env)
        if (name == "HOME")
            return value;
    return std::nullopt;
}

Result<json> unknown(const std::string& op)
{
    return fail("unknown_op", "Unknown operation " + op);
}

// Runs a blocking read on the blocking pool; a task that ends without a result fails with `stopped`.
asio::awaitable<Result<json>> blocking(std::function<Result<json>()> work, std::string stopped)
{
    auto running = run_blocking(std::move(work));
    auto outcome = co_await std::move(running);
    if (!outcome)
        co_return fail("internal", std::move(stopped));
    co_return std::move(*outcome);
}

// Full-text searches may take a while on a large history. At most two run at once, so the other
// threads of the blocking pool (and the other database readers) stay free for quick reads such as
// a chat page or a static file.
Permits& search_lane()
{
    static Permits lane(2);
    return lane;
}

asio::awaitable<Result<json>> search_blocking(std::function<Result<json>()> work)
{
    auto& lane = search_lane();
    if (!co_await lane.acquire())
        co_return fail("internal", "Search stopped");
    struct Release {
        Permits& lane;
        ~Release() { lane.release(); }
    } release { lane };
    co_return co_await blocking(std::move(work), "Search stopped");
}

// The handler once the login environment is captured: what reads the login HOME (the user's folders,
// skills, a project's instructions) waits for the capture without holding a thread, and answers at
// once when it is there, as it is but for the first seconds after a start.
OperationHandler after_login_environment(OperationHandler handler)
{
    return [handler = std::move(handler)](OperationCall call) -> asio::awaitable<Result<json>> {
        co_await login_environment_ready(call.hub->child_env);
        co_return co_await handler(std::move(call));
    };
}

} // namespace

namespace {

asio::awaitable<Result<json>> dispatch_inner(
    std::shared_ptr<ServerState> state, std::shared_ptr<ClientConnection> connection, std::string op, json request)
{
    auto handler = find_operation(op);
    if (!handler)
        co_return unknown(op);
    // Built as a named value first: g++ 12 destroys a braced temporary argument of a coroutine twice.
    OperationCall call { state->hub, std::move(connection), std::move(op), std::move(request) };
    auto running = (*handler)(std::move(call));
    co_return co_await std::move(running);
}

// The engine serves these once their chat id (and, for unqueue, the row id) is read.
Result<json> engine_operation(Hub& hub, const std::string& op, const json& request)
{
    TRY(required_string_field(request, "chatId"));
    if (op == "chat.unqueue" && !signed_field(request, "id"))
        return fail("invalid", "Missing id");
    return handle_engine_request(hub, op, request, json::object());
}

OperationHandler search_operation(Result<json> (*read)(std::shared_ptr<Hub>, const json&))
{
    return [read](OperationCall call) -> asio::awaitable<Result<json>> {
        std::function<Result<json>()> work
            = [read, hub = call.hub, request = std::move(call.request)] { return read(hub, request); };
        auto running = search_blocking(std::move(work));
        co_return co_await std::move(running);
    };
}

} // namespace

void register_core_operations()
{
    register_text_operation("hello", inline_text_operation([](Hub& hub, const std::string&, const json&) {
        return Result<std::string>(op_hello_text(hub));
    }));
    for (const char* name : { "subscribe", "unsubscribe" })
        register_operation(name, [](OperationCall call) -> asio::awaitable<Result<json>> {
            co_return op_subscribe(*call.connection, call.request, call.op == "subscribe");
        });
    register_operation("fs.folders",
        after_login_environment(
            blocking_operation([](std::shared_ptr<Hub> hub, const std::string&,
                                   const json& request) { return op_fs_folders(request, login_home(*hub)); },
                "The folder listing stopped unexpectedly")));
    // Reads on a reader answer where the request was read; everything that writes, or looks at
    // the file system, runs on the blocking pool: the writer may be held for seconds (an import,
    // the curator, another process), and a connection's thread serves other connections too.
    using Plain = Result<json> (*)(Hub&, const json&);
    for (const auto& [name, f] : { std::pair<const char*, Plain> { "chat.get", op_chat_get },
             std::pair<const char*, Plain> { "chat.reference", op_chat_reference } })
        register_operation(name,
            inline_operation([f = f](Hub& hub, const std::string&, const json& request) { return f(hub, request); }));
    const std::pair<const char*, Plain> writes[] = {
        { "chat.create", op_chat_create },
        { "chat.update", op_chat_update },
        { "chat.delete", op_chat_delete },
        { "chat.fork", op_chat_fork },
        { "projects.add", op_projects_add },
        { "projects.remove", op_projects_remove },
    };
    for (const auto& [name, f] : writes)
        register_operation(name,
            blocking_operation(
                [f = f](std::shared_ptr<Hub> hub, const std::string&, const json& request) { return f(*hub, request); },
                "The operation stopped unexpectedly"));
    register_operation("skills.list",
        after_login_environment(blocking_operation([](std::shared_ptr<Hub> hub, const std::string&,
                                                       const json& request) { return op_skills_list(*hub, request); },
            "The skill listing stopped unexpectedly")));
    register_operation("chat.search", search_operation(op_chat_search));
    register_operation("search.all", search_operation(op_search_all));
    register_ordered_operation("chat.send", [](OperationCall call) -> asio::awaitable<Result<ordered_json>> {
        Result<json> checked = fail("internal", "The message check stopped unexpectedly");
        const auto skills = call.request.is_object() ? call.request.find("skills") : call.request.end();
        if (call.request.is_object() && skills != call.request.end() && skills->is_array() && !skills->empty()) {
            // Chosen skills are found in the project's folders and the login HOME: a walk that
            // waits for the disk and readers, after the login environment's capture.
            co_await login_environment_ready(call.hub->child_env);
            auto checking = run_blocking([&call] { return check_chat_send(*call.hub, call.request); });
            if (auto ran = co_await std::move(checking))
                checked = std::move(*ran);
        } else {
            checked = check_chat_send(*call.hub, call.request);
        }
        if (!checked)
            co_return fail(checked.error());
        if (!(*checked)["images"].empty()) {
            // Whether the chat's agent takes images: its entry and secrets wait for a reader and the
            // vault, and the agent may have to start (in the login HOME where the chat has no
            // project, so after the login environment's capture). A task on the blocking pool.
            co_await login_environment_ready(call.hub->child_env);
            auto ex = co_await asio::this_coro::executor;
            auto probing = engine::probe_chat_images(call.hub, (*checked)["chatId"].get<std::string>());
            auto probed = co_await run_on(blocking_executor(ex), std::move(probing), "image check");
            if (!probed)
                co_return fail(probed.error());
        }
        // The message's commit waits for the writer whenever another holds it: off the connection's
        // thread. Its run then starts on the pool as well. The events it tells wake the
        // connections from here, with the answer, rather than each on its own from the pool.
        EventWakes wakes;
        auto sending = run_blocking([&call, &checked, &wakes] {
            EventWakes::Scope holding(wakes);
            return handle_engine_request(*call.hub, call.op, call.request, *checked);
        });
        auto sent = co_await std::move(sending);
        wakes.wake();
        if (!sent)
            co_return fail(sent.error());
        auto& result = *sent;
        if (!result)
            co_return fail(result.error());
        // The row in the reply keeps its wire field order, as everywhere else.
        std::optional<Row> row;
        if (result->is_object() && result->contains("row"))
            if (auto read = deserialize_row((*result)["row"]))
                row = std::move(*read);
        ordered_json reply(std::move(*result));
        if (row)
            reply["row"] = serialize_row(*row);
        co_return reply;
    });
    // Rows keep their wire field order, and the chat list grows with the hub: these are read and
    // built off the io threads, in their wire form (the chat list as finished text).
    register_text_operation("chat.page",
        blocking_text_operation([](std::shared_ptr<Hub> hub, const std::string&,
                                    const json& request) { return op_chat_page(hub, request); },
            "The page read stopped unexpectedly"));
    register_text_operation("chats.list",
        blocking_text_operation([](std::shared_ptr<Hub> hub, const std::string&,
                                    const json& request) { return op_chats_list_text(*hub, request); },
            "The chat list read stopped unexpectedly"));
    register_ordered_operation("state",
        blocking_ordered_operation(
            [](std::shared_ptr<Hub> hub, const std::string&, const json&) -> Result<ordered_json> {
                TRY_ASSIGN(json built, op_state(*hub));
                return ordered_json(std::move(built));
            },
            "The chat list read stopped unexpectedly"));
    register_operation("chat.queue", inline_operation(engine_operation));
    for (const char* name : { "chat.stop", "chat.resume", "chat.compact", "chat.unqueue" })
        register_operation(name,
            blocking_operation([](std::shared_ptr<Hub> hub, const std::string& op,
                                   const json& request) { return engine_operation(*hub, op, request); },
                "The operation stopped unexpectedly"));
    // The count reads a project's instructions, which may lie in the login HOME.
    register_operation("chat.context",
        after_login_environment(
            blocking_operation([](std::shared_ptr<Hub> hub, const std::string& op,
                                   const json& request) { return engine_operation(*hub, op, request); },
                "The context count stopped")));
    OperationHandler connections = [](OperationCall call) -> asio::awaitable<Result<json>> {
        auto op = call.op;
        auto running = engine::handle_connection_request(call.hub, std::move(call.op), std::move(call.request));
        auto served = co_await std::move(running);
        if (served)
            co_return std::move(*served);
        co_return unknown(op);
    };
    register_operation_family("connections.", connections);
    register_operation_family("retries.", connections);
    register_operation("catalog.models", connections);
}

asio::awaitable<Result<OperationResult>> dispatch_operation_reply(
    std::shared_ptr<ServerState> state, std::shared_ptr<ClientConnection> connection, std::string op, json request)
{
    if (state->intercept) {
        if (auto handled = co_await state->intercept(op, request)) {
            if (!*handled)
                co_return fail(handled->error());
            co_return OperationResult(ordered_json(std::move(**handled)));
        }
    }
    if (!state->hub)
        co_return fail("internal", "The hub is not open");
    if (auto text = find_text_operation(op)) {
        OperationCall call { state->hub, std::move(connection), std::move(op), std::move(request) };
        auto running = (*text)(std::move(call));
        auto written = co_await std::move(running);
        if (!written)
            co_return fail(written.error());
        co_return OperationResult(std::move(*written));
    }
    if (auto ordered = find_ordered_operation(op)) {
        OperationCall call { state->hub, std::move(connection), std::move(op), std::move(request) };
        auto running = (*ordered)(std::move(call));
        auto built = co_await std::move(running);
        if (!built)
            co_return fail(built.error());
        co_return OperationResult(std::move(*built));
    }
    auto result = co_await dispatch_inner(std::move(state), std::move(connection), std::move(op), std::move(request));
    if (!result)
        co_return fail(result.error());
    co_return OperationResult(ordered_json(std::move(*result)));
}

asio::awaitable<Result<ordered_json>> dispatch_operation(
    std::shared_ptr<ServerState> state, std::shared_ptr<ClientConnection> connection, std::string op, json request)
{
    auto running = dispatch_operation_reply(std::move(state), std::move(connection), std::move(op), std::move(request));
    auto result = co_await std::move(running);
    if (!result)
        co_return fail(result.error());
    if (auto* text = std::get_if<JsonText>(&*result)) {
        try {
            co_return ordered_json::parse(text->text);
        } catch (const ordered_json::exception& e) {
            co_return fail("internal", std::string("An operation wrote invalid JSON: ") + e.what());
        }
    }
    co_return std::move(std::get<ordered_json>(*result));
}

} // namespace vindo::server
