/*
 * Carries an agent's permission request from its arrival to its answer. A request is checked,
 * redacted, written as a running notice row and entered in the shared map under a fresh request
 * id. Whoever removes it from that map, the user's answer or a cancellation, is the one to reply
 * to the agent and settle the row, so the removal under the mutex decides between the two. Sending
 * and storage happen after the mutex is released.
 */
#include "acp/permissions.hpp"

#include <algorithm>
#include <mutex>

#include "acp/redact.hpp"
#include "api/fields.hpp"
#include "engine/chat_events.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "util/util.hpp"

namespace vindo::acp {

namespace {

// A kind that is not text compares unequal to all four and is refused without a type error.
bool is_option_kind(const json& kind)
{
    return kind == "allow_once" || kind == "allow_always" || kind == "reject_once" || kind == "reject_always";
}

// The outcome ends up nested twice: a cancellation is sent as {"result": {"outcome": {"outcome":
// "cancelled"}}}. The agent's request id is returned as it came.
json answer_message(const json& rpc_id, const json& outcome)
{
    return json { { "id", rpc_id }, { "jsonrpc", "2.0" }, { "result", json { { "outcome", outcome } } } };
}

const json kCancelled = json { { "outcome", "cancelled" } };

} // namespace

Result<void> answer_permission_request(std::shared_ptr<Hub> hub, const std::string& chat_id, AgentInputPtr input,
    const SecretList& secrets, AcpRowWriter& writer, const json& message)
{
    auto& state = *hub->acp;
    {
        // The map is shared by all chats, and so is the limit: with 64 requests waiting anywhere,
        // the next one is refused before anything is written.
        std::lock_guard lock(state.permissions_m);
        if (state.permissions.size() >= kMaxWaitingPermissions)
            return fail("acp_limit", "Too many ACP permission requests");
    }
    const ApiError bad_options { "acp_protocol", "Invalid ACP permission options" };
    const json* params = message.contains("params") && message["params"].is_object() ? &message["params"] : nullptr;
    const json* options = params && params->contains("options") ? &(*params)["options"] : nullptr;
    if (!options || !options->is_array() || options->empty() || options->size() > 32)
        return fail(bad_options);
    json shown_options = json::array();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& o : *options) {
        const json* id = o.is_object() && o.contains("optionId") ? &o["optionId"] : nullptr;
        if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()
            || id->get_ref<const std::string&>().size() > 1024)
            return fail("acp_protocol", "Invalid ACP permission option id");
        if (!o.contains("name") || !o["name"].is_string() || !o.contains("kind") || !is_option_kind(o["kind"]))
            return fail(bad_options);
        const std::string& own = id->get_ref<const std::string&>();
        // Duplicates are looked for among the agent's own ids, because the shown ones may have
        // been replaced by fresh ids that differ even when the originals are equal.
        for (const auto& [shown, earlier] : pairs)
            if (earlier == own)
                return fail(bad_options);
        // An option id that carries a secret is shown under a fresh id instead.
        std::string shown = redact_text(secrets, own) == own ? own : new_id();
        shown_options.push_back(json { { "kind", o["kind"] },
            { "name", redact_text(secrets, o["name"].get_ref<const std::string&>()) }, { "optionId", shown } });
        // Shown id first, the agent's own second: the user's choice is looked up by the first and
        // sent back as the second.
        pairs.emplace_back(std::move(shown), own);
    }
    // This also writes or updates the call's tool row, ahead of the notice. A request without a
    // "toolCall" passes null and fails there for want of a toolCallId.
    TRY_ASSIGN(
        json details, permission_tool_details(writer, params->contains("toolCall") ? (*params)["toolCall"] : json()));
    const std::string request_id = new_id();
    // The title needs no further redaction, as the details come from the tool row, where it was
    // already masked.
    std::string text = details.contains("title") && details["title"].is_string() ? details["title"].get<std::string>()
                                                                                 : "The agent requests permission";
    json body { { "code", "acp_permission" }, { "level", "info" }, { "options", std::move(shown_options) },
        { "requestId", request_id }, { "text", std::move(text) }, { "toolCall", std::move(details) } };
    // Appended first because the waiting request must know the row's number, but announced only
    // after the request is in the map, so that an answer prompted by the event finds it.
    TRY_ASSIGN(Row row, append_row(*hub->db, chat_id, "notice", "running", body));
    {
        std::lock_guard lock(state.permissions_m);
        state.permissions[request_id] = PermissionRequest { chat_id, std::move(pairs),
            message.contains("id") ? message["id"] : json(nullptr), std::move(input), row.seq };
    }
    publish_row_event(*hub, "row.added", row);
    TRY_ASSIGN(auto chat, get_chat(*hub, chat_id));
    publish_chat_updated(*hub, chat);
    return {};
}

Result<void> settle_permission_row(
    Hub& hub, const PermissionRequest& request, const std::optional<std::string>& option_id)
{
    // The chat's update goes out first and does not depend on the row: a row that cannot be
    // fetched ends the settling as a success.
    if (auto chat = get_chat(hub, request.chat_id))
        publish_chat_updated(hub, *chat);
    auto row = get_row(*hub.db, request.chat_id, request.row_seq);
    if (!row)
        return {};
    json body = row->body.is_object() ? row->body : json::object();
    body["outcome"] = option_id ? json { { "optionId", *option_id }, { "outcome", "selected" } } : kCancelled;
    TRY_ASSIGN(Row updated, update_row(*hub.db, request.chat_id, request.row_seq, "done", body));
    publish_row_event(hub, "row.updated", updated);
    return {};
}

awaitable<void> cancel_pending_permissions(std::shared_ptr<Hub> hub, std::string chat_id)
{
    // Moved out under the mutex and answered afterwards, so that no send is awaited while it is
    // held.
    std::vector<PermissionRequest> taken;
    {
        auto& state = *hub->acp;
        std::lock_guard lock(state.permissions_m);
        for (auto it = state.permissions.begin(); it != state.permissions.end();) {
            if (it->second.chat_id == chat_id) {
                taken.push_back(std::move(it->second));
                it = state.permissions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& request : taken) {
        // Results are ignored here, so one request that cannot be sent or stored does not keep the
        // rest from being cancelled.
        auto sending = send_to_agent(request.input, answer_message(request.rpc_id, kCancelled));
        (void)co_await std::move(sending);
        (void)settle_permission_row(*hub, request, std::nullopt);
    }
}

awaitable<Result<json>> acp_permission(std::shared_ptr<Hub> hub, json request)
{
    CO_TRY_ASSIGN(auto chat_id, server::required_string_field(request, "chatId"));
    CO_TRY_ASSIGN(auto request_id, server::required_string_field(request, "requestId"));
    CO_TRY_ASSIGN(auto option_id, server::required_string_field(request, "optionId"));
    PermissionRequest taken;
    std::string agent_option;
    {
        auto& state = *hub->acp;
        std::lock_guard lock(state.permissions_m);
        auto it = state.permissions.find(request_id);
        if (it == state.permissions.end())
            co_return fail("not_found", "This permission request has ended");
        const auto& pairs = it->second.option_ids;
        auto chosen = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == option_id; });
        // Checked before the request is removed: a wrong chat or option leaves it waiting for a
        // proper answer.
        if (it->second.chat_id != chat_id || chosen == pairs.end())
            co_return fail("invalid", "That option does not belong to this chat's permission request");
        // Copied before the move below, since `chosen` points into the request's own list.
        agent_option = chosen->second;
        taken = std::move(it->second);
        state.permissions.erase(it);
    }
    auto outcome = json { { "optionId", agent_option }, { "outcome", "selected" } };
    auto sending = send_to_agent(taken.input, answer_message(taken.rpc_id, outcome));
    auto sent = co_await std::move(sending);
    // A choice that could not be sent is recorded as cancelled, and the caller gets the send's
    // error.
    if (!sent) {
        CO_TRY(settle_permission_row(*hub, taken, std::nullopt));
        co_return fail(sent.error());
    }
    // The row keeps the shown id, not the agent's own, which may carry a secret.
    CO_TRY(settle_permission_row(*hub, taken, option_id));
    co_return json { { "answered", true } };
}

} // namespace vindo::acp
