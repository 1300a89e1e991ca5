// The Memory page through the built service: the owner saves a note, asks the scripted model
// about it, applies the proposed change once, and the page hears of every change.

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "support/fake_provider.hpp"

namespace vindo::test {
namespace {

// Drives one note through save, ask and apply over a single session, with the model's side played
// by a queue of scripted replies. The ask yields an answer and a commentId, and that id is what
// the proposal call later settles, so the steps depend on each other in this order. The end checks
// how a second apply, a limit of 0 and an unknown operation are answered.
TEST(MemoryPageOverTheSocket, AskApplyAndListThroughTheService)
{
    FakeProvider fake;
    HubProcess hub;
    auto session = open_session(hub);
    ASSERT_TRUE(session);
    ApiSession& api = *session;
    json connection = api.call("connections.save",
        { { "connection",
              { { "name", "Scripted" }, { "api", "responses" }, { "baseUrl", fake.base_url() }, { "model", "m" } } },
            { "key", "sk-memory-page" } });
    ASSERT_TRUE(connection.is_object());
    api.call("subscribe", { { "topics", { "memory" } } });

    json saved = api.call(
        "memory.save", { { "kind", "knowledge" }, { "topic", "Ports" }, { "text", "The hub listens on 47100" } });
    ASSERT_TRUE(saved.is_object());
    const auto id = saved["note"]["id"].get<std::int64_t>();

    // Queued before the ask, because memory.ask returns with the model's answer already in hand.
    // The scripted text is itself JSON: its answer field comes back to the caller, while its
    // proposal stays aside until it is applied.
    fake.push(sse_answer(ResponseEvents()
                             .text({ "{\"answer\":\"Unless --port says otherwise\",\"proposal\":{\"text\":\"The hub "
                                     "listens on 47100 unless --port says otherwise\"}}" })
                             .completed()));
    const std::size_t from = api.events().size();
    json answer
        = api.call("memory.ask", { { "id", id }, { "question", "Always?" }, { "connectionId", connection["id"] } });
    ASSERT_TRUE(answer.is_object()) << hub.diagnostics();
    EXPECT_EQ(answer["answer"], "Unless --port says otherwise");
    EXPECT_TRUE(api.wait_event_index(
        from, [&](const json& e) { return e.value("ev", "") == "memory.changed" && e["ids"] == json::array({ id }); }));
    EXPECT_EQ(api.call("memory.get", { { "id", id } })["comments"].size(), 2u);

    json applied = api.call("memory.proposal", { { "commentId", answer["commentId"] }, { "action", "apply" } });
    EXPECT_EQ(applied["note"]["text"], "The hub listens on 47100 unless --port says otherwise");
    // Sent with request, whose result keeps the ok flag and the error that a refusal is checked
    // by.
    json twice = api.request("memory.proposal", { { "commentId", answer["commentId"] }, { "action", "apply" } });
    EXPECT_EQ(twice["ok"], false);
    EXPECT_EQ(twice["error"], json({ { "code", "invalid" }, { "message", "This proposal is already settled" } }));

    // A limit of 0 is raised to 1 instead of giving an empty page. The total of 1 also shows that
    // applying the proposal rewrote the note and added no second one.
    json page = api.call("memory.list", { { "limit", 0 } });
    EXPECT_EQ(page["limit"], 1);
    EXPECT_EQ(page["total"], 1);
    json unknown = api.request("memory.unheard", json::object());
    EXPECT_EQ(unknown["error"]["message"], "Unknown operation memory.unheard");
}

} // namespace
} // namespace vindo::test
