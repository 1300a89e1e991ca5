#include "memory/curator_ops.hpp"

#include "api/operation_table.hpp"
#include "memory/curator.hpp"
#include "memory/freshness.hpp"
#include "store/hub.hpp"
#include "util/log.hpp"

namespace vindo::memory {

namespace {

ApiError not_an_object()
{
    return ApiError { "invalid", "Arguments must be an object" };
}

// Freshness changes found while the operation read notes are announced after it, whatever its
// outcome; a failure to announce them never changes the reply.
void flush_after_operation(Hub& hub)
{
    if (auto flushed = flush_freshness_changes(hub); !flushed)
        log_line("knowledge events", flushed.error().code + ": " + flushed.error().message);
}

} // namespace

Result<json> configure_curator(Hub& hub, const json& request)
{
    const json* chosen = find_field(request, "curatorConnection");
    if (chosen && chosen->is_null()) {
        TRY(delete_memory_setting(*hub.db, "memory.curatorConnection"));
    } else if (chosen && chosen->is_string() && !chosen->get_ref<const std::string&>().empty()) {
        const std::string& id = chosen->get_ref<const std::string&>();
        TRY(get_connection(hub, id));
        TRY(put_memory_setting(*hub.db, "memory.curatorConnection", id));
    } else {
        return fail("invalid", "curatorConnection must be a connection id or null");
    }
    publish_event(*hub.bus, { "memory" }, "memory.curator", json { { "state", "configured" } });
    return curator_status(hub);
}

void register_curator_operations()
{
    server::register_operation("memory.configure",
        server::blocking_operation(
            [](std::shared_ptr<Hub> hub, const std::string&, const json& request) -> Result<json> {
                if (!request.is_object())
                    return fail(not_an_object());
                auto reply = configure_curator(*hub, request);
                flush_after_operation(*hub);
                return reply;
            },
            "The curator's settings could not be changed"));
    // A run reads its settings and the connection's key (the vault) and records its end with the
    // writer: a task on the blocking pool, not on the connection's thread, which serves other
    // connections too.
    server::register_operation(
        "memory.curate", server::pool_task_operation([](server::OperationCall call) -> awaitable<Result<json>> {
            if (!call.request.is_object())
                co_return fail(not_an_object());
            auto run = run_curator(call.hub);
            auto result = co_await std::move(run);
            (void)co_await run_blocking([hub = call.hub] { flush_after_operation(*hub); });
            co_return result;
        }));
}

} // namespace vindo::memory
