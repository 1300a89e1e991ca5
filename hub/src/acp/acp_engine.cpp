/*
 * Plugs ACP agents into the engine as one outside engine, a set of callbacks chosen by the "acp:"
 * prefix. Turns and image probes take a shared hub because they run as coroutines, while the plain
 * calls borrow it. The calls that read or clear turn state do nothing when the hub has no ACP
 * state.
 */
#include "acp/acp_engine.hpp"

#include "acp/images.hpp"
#include "acp/state.hpp"
#include "acp/turn.hpp"
#include "engine/outside_engines.hpp"
#include "store/hub.hpp"

namespace vindo::acp {

void register_acp_engine(Engine& engine)
{
    engine::OutsideEngine driver;
    driver.prefix = "acp:";
    driver.turn = [](std::shared_ptr<Hub> hub, std::string chat_id, RunStart start, StopSignalPtr stop) {
        return acp_chat_turn(std::move(hub), std::move(chat_id), std::move(start), std::move(stop));
    };
    driver.check_new_chat = [](Hub& hub, const std::string& engine_word) -> Result<void> {
        // Drops the four characters of "acp:", so "acp:helper" looks up "helper". The agent found
        // is discarded, since a new chat needs only its existence.
        TRY(find_acp_agent(hub, engine_word.substr(4)));
        return {};
    };
    driver.accepts_images = [](Hub& hub, const Chat& chat) -> Result<void> {
        TRY_ASSIGN(auto answer, acp_image_support(hub, chat));
        return require_image_support(answer);
    };
    driver.probe_images = [](std::shared_ptr<Hub> hub, std::string chat_id) {
        return probe_image_support(std::move(hub), std::move(chat_id));
    };
    driver.waiting = [](Hub& hub, const std::string& chat_id) -> json {
        auto status = hub.acp ? acp_permission_status(*hub.acp, chat_id) : std::nullopt;
        return status ? json(*status) : json(nullptr);
    };
    driver.forget_chat = [](Hub& hub, const std::string& chat_id) {
        if (hub.acp)
            forget_acp_chat(*hub.acp, chat_id);
    };
    driver.close_waits = [](Hub& hub) {
        if (hub.acp)
            close_acp_turn_waits(*hub.acp);
    };
    engine::add_outside_engine(engine, std::move(driver));
}

} // namespace vindo::acp
