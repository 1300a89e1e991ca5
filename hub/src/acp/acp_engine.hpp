#pragma once
// Chats whose engine is "acp:<agent id>" run their turns, image checks, "waiting" field and
// deletion through the ACP client.

namespace vindo {
struct Engine;
}

namespace vindo::acp {

void register_acp_engine(Engine& engine);

} // namespace vindo::acp
