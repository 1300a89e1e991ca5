// Recording what replies cost with their chats, and the spend of a chat family.

#include "engine/accounting.hpp"
#include "engine/chat_events.hpp"
#include "store/chat_status.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/context_cache.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "store/lifecycle.hpp"

namespace vindo::engine {

namespace {

std::int64_t saturating_sum(std::int64_t a, std::int64_t b)
{
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

} // namespace

std::optional<ModelPrices> prices_for_model(const Connection& connection, std::string_view model)
{
    return prices_for_model(connection.options, model);
}

std::optional<ReplyCost> price_reply(const Connection& connection, std::string_view model, const json* usage,
    const std::optional<std::string>& error_code)
{
    return price_reply(connection.options, model, usage, error_code);
}

Result<void> record_reply_spend(Hub& hub, const std::string& chat_id, const ReplyCost& cost)
{
    TRY(add_chat_usage(hub, chat_id, spend_json(cost), cost.status == CostStatus::Reported, cost.reported_micros,
        cost.estimate_source.has_value(), cost.estimate_micros));
    // The interface learns the new totals; a chat deleted meanwhile is no error here.
    if (auto chat = get_chat(hub, chat_id))
        publish_chat_updated(hub, *chat);
    return {};
}

Result<void> record_finished_reply(Hub& hub, const std::string& chat_id, std::int64_t seq, std::string&& body_text,
    const ReplyCost& cost, const std::string& final_status, const std::function<bool(DbConn&)>& ends_here,
    bool* status_stored, const std::function<void(const std::string&)>& stored_text)
{
    std::optional<Chat> chat;
    bool stored = false;
    TRY_ASSIGN(Row row, with_transaction(*hub.db, [&](DbConn& tx) -> Result<Row> {
        chat.reset();
        stored = false;
        TRY_ASSIGN(Row changed, change_row_head(tx, chat_id, seq, "done", body_text));
        TRY(add_chat_usage_in(tx, chat_id, spend_json(cost), cost.status == CostStatus::Reported, cost.reported_micros,
            cost.estimate_source.has_value(), cost.estimate_micros));
        // Read where it was written: no reader has to load the pages this commit changed.
        if (auto read = read_chat(tx, chat_id))
            chat = std::move(*read);
        if (!final_status.empty() && (!ends_here || ends_here(tx))) {
            TRY(change_chat_status(tx, chat_id, final_status));
            stored = true;
        }
        return changed;
    }));
    if (status_stored)
        *status_stored = stored;
    note_rows_changed(*hub.db, chat_id, seq);
    if (stored_text)
        stored_text(body_text);
    // Told together: each connection is woken once for them.
    EventWakes wakes;
    EventWakes::Scope holding(wakes);
    publish_row_event_text(hub, "row.updated", row, std::move(body_text));
    if (chat) {
        publish_chat_updated(hub, *chat);
        // The status is the only column its change touches: the chat it left is the one just told
        // with its new status.
        if (stored) {
            chat->status = final_status;
            publish_chat_updated(hub, *chat);
        }
    }
    return {};
}

FamilySpend family_spend(Hub& hub, const Chat& chat)
{
    Chat root = chat;
    if (chat.parent_id) {
        if (auto parent = get_chat(hub, *chat.parent_id))
            root = std::move(*parent);
    }
    std::vector<Chat> subs;
    if (auto listed = list_sub_agents(hub, root.id))
        subs = std::move(*listed);
    FamilySpend family;
    family.root_id = root.id;
    family.limit_micros = root.limit_micros;
    family.sub_agents = subs.size();
    family.spend = root.spend_micros;
    family.estimated = usage_estimate_micros(root.usage);
    for (const auto& sub : subs) {
        family.spend = saturating_sum(family.spend, sub.spend_micros);
        family.estimated = saturating_sum(family.estimated, usage_estimate_micros(sub.usage));
    }
    return family;
}

} // namespace vindo::engine
