#include "engine/registry.hpp"

namespace vindo {

std::shared_ptr<Engine> new_engine(std::weak_ptr<Hub> hub, std::set<std::string> held)
{
    auto engine = std::make_shared<Engine>();
    engine->hub = std::move(hub);
    engine->held = std::move(held);
    return engine;
}

json paused_notice(std::string_view reason)
{
    return json {
        { "level", "info" },
        { "code", "paused" },
        { "continuable", true },
        { "text",
            std::string(reason)
                + " Resume picks up from here: a tool call that was cut off is not run again, and the model sees how "
                  "it ended." },
    };
}

} // namespace vindo
