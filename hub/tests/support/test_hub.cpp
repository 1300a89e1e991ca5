/*
 * Opens a hub on a temporary home and turns error results into exceptions, so callers get plain
 * values.
 */
#include "test_hub.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/rows.hpp"

namespace vindo::test {

TestHub::TestHub()
{
    // The home is declared before the hub, so it exists by now, and on destruction this object's
    // hub reference goes before the folder is removed.
    auto hub = open_hub(home_.str(), { { "HOME", home_.str() } }, {});
    if (!hub)
        throw std::runtime_error("open_hub failed: " + hub.error().message);
    hub_ = std::move(*hub);
}

std::string TestHub::make_chat(const std::string& title)
{
    NewChat in;
    in.mode = "edit";
    in.title = title;
    auto chat = create_chat(*hub_, in);
    if (!chat)
        throw std::runtime_error("create_chat failed: " + chat.error().message);
    return chat->id;
}

std::int64_t TestHub::add_row(
    const std::string& chat_id, const std::string& kind, const json& body, const std::string& status)
{
    auto row = append_row(*hub_->db, chat_id, kind, status, body);
    if (!row)
        throw std::runtime_error("append_row failed: " + row.error().message);
    return row->seq;
}

} // namespace vindo::test
