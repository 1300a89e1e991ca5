#include "util/agent_cgroups.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace vindo::util {

namespace {

// Process-wide like the kernel state it mirrors: a sandbox's group and the connection that asks
// about a socket in it meet nowhere else.
struct Registry {
    std::shared_mutex mutex;
    std::unordered_set<std::uint64_t> ids;
};

Registry& registry()
{
    static Registry* r = new Registry; // never destroyed: threads may still ask during exit
    return *r;
}

} // namespace

void note_agent_cgroup(std::uint64_t id)
{
    if (id == 0)
        return;
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.ids.insert(id);
}

void forget_agent_cgroup(std::uint64_t id)
{
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.ids.erase(id);
}

bool is_agent_cgroup(std::uint64_t id)
{
    if (id == 0)
        return false;
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    return r.ids.contains(id);
}

} // namespace vindo::util
