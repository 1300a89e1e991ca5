#include "engine/registry.hpp"

namespace vindo {

std::shared_ptr<Engine> new_engine(std::weak_ptr<Hub> hub, std::set<std::string> held)
{
    auto engine = std::make_shared<Engine>();
    engine->hub = std::move(hub);
    engine->held = std::move(held);
    return engine;
}

} // namespace vindo
