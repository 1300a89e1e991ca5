/*
 * Holds a list of tools behind one shared pointer, so copies are cheap and share both the list and
 * its cached JSON text. A change builds a new block and leaves the old one to its other holders,
 * so cached text cannot go stale. An empty list has no block at all.
 */
#include "engine/tools/tool_def.hpp"

#include <mutex>

namespace vindo::engine {

struct ToolList::Shared {
    std::vector<ToolDef> defs;
    // Made at most once per list; steps of several chats may ask at the same time.
    std::mutex text_mutex;
    // Index 0 is the plain form, 1 the strict one; null until first asked for.
    std::shared_ptr<const std::string> texts[2];
};

namespace {

const std::vector<ToolDef>& no_tools()
{
    // Static, so the reference handed out stays valid.
    static const std::vector<ToolDef> none;
    return none;
}

} // namespace

ToolList::ToolList(std::vector<ToolDef> defs)
{
    if (defs.empty())
        return;
    shared_ = std::make_shared<Shared>();
    shared_->defs = std::move(defs);
}

ToolList::ToolList(std::initializer_list<ToolDef> defs)
    : ToolList(std::vector<ToolDef>(defs))
{
}

const std::vector<ToolDef>& ToolList::defs() const
{
    return shared_ ? shared_->defs : no_tools();
}

std::vector<ToolDef>::const_iterator ToolList::begin() const
{
    return defs().begin();
}

std::vector<ToolDef>::const_iterator ToolList::end() const
{
    return defs().end();
}

void ToolList::push_back(ToolDef def)
{
    // Copy on write: the other holders keep the list (and the text) they had.
    auto next = std::make_shared<Shared>();
    if (shared_)
        next->defs = shared_->defs;
    next->defs.push_back(std::move(def));
    shared_ = std::move(next);
}

json ToolList::to_json(bool strict) const
{
    json out = json::array();
    for (const auto& t : defs()) {
        json tool = { { "type", "function" }, { "name", t.name }, { "description", t.description },
            { "parameters", t.parameters } };
        if (strict)
            tool["strict"] = false;
        out.push_back(std::move(tool));
    }
    return out;
}

std::shared_ptr<const std::string> ToolList::text(bool strict) const
{
    // No block means no cache: "[]" is made anew on each call.
    if (!shared_)
        return std::make_shared<const std::string>(dump_json(json::array()));
    // Held while the text is built, so a second caller waits and then gets the same string.
    std::lock_guard lock(shared_->text_mutex);
    auto& slot = shared_->texts[strict ? 1 : 0];
    if (!slot)
        slot = std::make_shared<const std::string>(dump_json(to_json(strict)));
    return slot;
}

} // namespace vindo::engine
