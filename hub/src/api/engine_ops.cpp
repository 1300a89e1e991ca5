/*
 * Turns an operation name into one engine, queue or process call, and returns its JSON or error. A
 * send takes its fields from `checked`, which the dispatcher filled; the other branches read the
 * chat id again from `request`. A missing id ends a branch before it touches the engine or the
 * queue. Names matching no branch fall through to the unavailable error.
 */
#include "api/engine_ops.hpp"

#include "engine/chat_control.hpp"
#include "engine/mailbox.hpp"
#include "engine/meter.hpp"
#include "engine/registry.hpp"
#include "engine/run_mail.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "util/chat_cgroups.hpp"
#include "util/fields.hpp"
#include "util/unavailable.hpp"

namespace vindo {

namespace {

} // namespace

// The chat's own processes end before the sub-agents are looked up, so a failed lookup, which is
// ignored here, skips only the sub-agents' processes.
void end_chat_family_processes(Hub& hub, const std::string& chat_id)
{
    util::end_chat_processes(chat_id);
    if (auto subs = list_sub_agents(hub, chat_id))
        for (const Chat& sub : *subs)
            util::end_chat_processes(sub.id);
}

Result<json> handle_engine_request(Hub& hub, const std::string& op, const json& request, const json& checked)
{
    const std::shared_ptr<Engine> engine = hub.engine;
    if (op == "chat.send") {
        const json* text = find_field(checked, "text");
        const json* images = find_field(checked, "images");
        const json* skills = find_field(checked, "skills");
        const json* steer = find_field(checked, "steer");
        TRY_ASSIGN(std::string id, required_string_field(checked, "chatId"));
        // Absent images or skills become empty arrays and a text that is no string becomes empty;
        // steer counts only as a literal true.
        return send_chat_message(engine, id, text && text->is_string() ? text->get<std::string>() : std::string(),
            images ? *images : json::array(), skills ? *skills : json::array(),
            steer && steer->is_boolean() && steer->get<bool>());
    }
    if (op == "chat.stop") {
        TRY_ASSIGN(std::string id, required_string_field(request, "chatId"));
        TRY_ASSIGN(bool stopped, stop_chat(engine, id));
        // Reached only once the stop succeeded: an error from it returns above and leaves the
        // processes running.
        end_chat_family_processes(hub, id);
        return json { { "stopped", stopped } };
    }
    if (op == "chat.resume") {
        TRY_ASSIGN(std::string id, required_string_field(request, "chatId"));
        return resume_chat(engine, id);
    }
    if (op == "chat.compact") {
        TRY_ASSIGN(std::string id, required_string_field(request, "chatId"));
        return compact_chat_now(engine, id);
    }
    if (op == "chat.context") {
        TRY_ASSIGN(std::string id, required_string_field(request, "chatId"));
        return engine::context_meter(engine, id);
    }
    if (op == "chat.queue") {
        TRY_ASSIGN(std::string id, required_string_field(request, "chatId"));
        return run_mail::list_queued_input(hub, id);
    }
    if (op == "chat.unqueue") {
        TRY_ASSIGN(std::string id, required_string_field(request, "chatId"));
        const json* item = find_field(request, "id");
        if (!item || !item->is_number_integer())
            return fail("invalid", "Missing id");
        // An unsigned id above INT64_MAX is capped, because a plain conversion would wrap:
        // 9223372036854775808 would turn negative.
        const std::int64_t n
            = item->is_number_unsigned() && item->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
            ? INT64_MAX
            : item->get<std::int64_t>();
        TRY_ASSIGN(bool removed, engine::delete_queued_input(hub, id, n));
        // Published even when no row was removed.
        TRY(run_mail::publish_queue_changed(hub, id));
        return json { { "removed", removed } };
    }
    return fail(feature_unavailable("The operation " + op));
}

} // namespace vindo
