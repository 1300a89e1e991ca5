// The engine's live reply pieces reach a subscribed WebSocket through the real server while the
// stored row is written about once a second.

#include <gtest/gtest.h>

#include "engine/live_rows.hpp"
#include "server_fixture.hpp"
#include "store/chats.hpp"
#include "store/hub.hpp"
#include "store/rows.hpp"
#include "support/test_hub.hpp"
#include "ws_client.hpp"

using namespace vindo;
using namespace vindo::test;

namespace {

// Publishes thirty pieces on a hand-driven clock, counting changes of the stored row on the way,
// and then reads the same thirty pieces back from the WebSocket in order.
TEST(EngineEvents, EveryReplyPieceReachesTheSubscribedWebSocket)
{
    TestHub test_hub;
    std::shared_ptr<Hub> hub = test_hub.shared();
    TestServer server { hub };
    const std::string token = server.sign_in();
    const std::string chat = test_hub.make_chat("t");

    WsClient ws(server.port(), token);
    ASSERT_TRUE(ws.ok()) << ws.handshake();
    ws.send_text(R"({"rid":1,"op":"subscribe","topics":["chat:)" + chat + R"("]})");
    // Waiting for the reply ensures that the subscription is in place; a piece published earlier
    // could be missed.
    ASSERT_TRUE(ws.next_text_with(R"("re":1)"));

    auto clock = std::make_shared<ManualClock>();
    // The sequence number is not known until the row is appended, so the reply starts with 0 and
    // takes the row's number below, before the first piece is published.
    StreamingReply reply = new_streaming_reply(chat, 0, "m", clock);
    auto row = append_row(*hub->db, chat, "assistant", "streaming", reply_row_body(reply, "m"));
    ASSERT_TRUE(row);
    reply.seq = row->seq;
    const std::int64_t updated_at = row->updated_at;

    int writes = 0;
    std::string last_text;
    for (int i = 0; i < 30; ++i) {
        clock->advance(std::chrono::milliseconds(100));
        publish_reply_delta(*hub, reply, engine::TextDelta { std::to_string(i) + ";" });
        auto stored = get_row(*hub->db, chat, reply.seq);
        ASSERT_TRUE(stored);
        // Every piece adds text, so a stored text that differs from the last one seen means that
        // the row was written again.
        if (stored->body["text"] != last_text) {
            ++writes;
            last_text = stored->body["text"];
        }
    }
    for (int i = 0; i < 30; ++i) {
        auto frame = ws.next_text_with("row.delta");
        ASSERT_TRUE(frame) << "piece " << i;
        auto parsed = parse_json(*frame);
        ASSERT_TRUE(parsed);
        // A frame carries only its own piece, such as "7;", not the text so far.
        EXPECT_EQ((*parsed)["text"], std::to_string(i) + ";");
        EXPECT_EQ((*parsed)["seq"], reply.seq);
    }
    // Three seconds of pieces: two or three writes of the streaming row, not thirty.
    EXPECT_GE(writes, 2);
    EXPECT_LE(writes, 3);
    EXPECT_GE(get_row(*hub->db, chat, reply.seq)->updated_at, updated_at);
}

} // namespace
