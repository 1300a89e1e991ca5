#include "engine/spend.hpp"

#include "engine/chat_events.hpp"
#include "hub.hpp"
#include "store/chats.hpp"
#include "store/lifecycle.hpp"

namespace vindo {

engine::FamilySpend family_spend(Hub& hub, const Chat& chat)
{
    Chat root = chat;
    if (chat.parent_id) {
        if (auto parent = get_chat(hub, *chat.parent_id))
            root = std::move(*parent);
    }
    engine::FamilySpend family;
    family.root_id = root.id;
    family.limit_micros = root.limit_micros;
    family.spend = root.spend_micros;
    family.estimated = engine::usage_estimate_micros(root.usage);
    if (auto subs = list_sub_agents(hub, root.id)) {
        family.sub_agents = subs->size();
        for (const Chat& sub : *subs) {
            family.spend += sub.spend_micros;
            family.estimated += engine::usage_estimate_micros(sub.usage);
        }
    }
    return family;
}

Result<void> record_reply_spend(Hub& hub, const std::string& chat_id, const engine::ReplyCost& cost)
{
    TRY(add_chat_usage(hub, chat_id, engine::spend_json(cost), cost.status == engine::CostStatus::Reported,
        cost.reported_micros, cost.estimate_source.has_value(), cost.estimate_micros));
    if (auto chat = get_chat(hub, chat_id))
        publish_chat_updated(hub, *chat);
    return {};
}

} // namespace vindo
