#include "memory/memory_ops.hpp"

#include <array>
#include <string_view>

#include "api/operation_table.hpp"
#include "util/unavailable.hpp"

namespace vindo {

namespace {

constexpr std::array<std::string_view, 16> kMemoryOps = {
    "memory.get",
    "memory.list",
    "memory.review",
    "memory.save",
    "memory.seen",
    "memory.update",
    "memory.delete",
    "memory.comment",
    "memory.confirm",
    "memory.summary",
    "memory.resolve",
    "memory.openChat",
    "memory.configure",
    "memory.ask",
    "memory.proposal",
    "memory.curate",
};

} // namespace

std::optional<Result<json>> handle_memory_request(Hub&, const std::string& op, const json&)
{
    for (auto name : kMemoryOps)
        if (op == name)
            return Result<json>(fail(feature_unavailable("The shared memory")));
    return std::nullopt;
}

void register_memory_operations()
{
    for (auto name : kMemoryOps)
        server::register_operation(std::string(name),
            server::inline_operation([](Hub& hub, const std::string& op, const json& request) -> Result<json> {
                auto served = handle_memory_request(hub, op, request);
                return served ? std::move(*served) : fail("unknown_op", "Unknown operation " + op);
            }));
}

} // namespace vindo
