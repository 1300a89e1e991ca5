/*
 * Checks how the body of a streaming row grows out of pieces. The first tests run add_piece on
 * plain JSON without a database. The fixture tests append a row in the "streaming" state, store
 * pieces for it as JSON text, and compare what the single-row, page and model-context reads
 * return. They also count the stored pieces, which must be gone once the row gets its final body
 * or is deleted, alone or with its chat.
 */
#include <gtest/gtest.h>

#include "count_of.hpp"
#include "store/chats.hpp"
#include "store/context_cache.hpp"
#include "store/lifecycle.hpp"
#include "store/rows.hpp"
#include "store/streaming_row.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using vindo::test::count_of;
using vindo::test::TestHub;

namespace {

// The pieces are applied to body in order, and expected is the whole result, so a field changed by
// mistake fails too. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct PieceCase {
    const char* name;
    json body;
    std::vector<json> pieces;
    json expected;
};

class AddPiece : public ::testing::TestWithParam<PieceCase> { };

TEST_P(AddPiece, AppendsTextsAndFillsListsByPlace)
{
    json body = GetParam().body;
    for (const auto& piece : GetParam().pieces)
        add_piece(body, piece);
    EXPECT_EQ(body, GetParam().expected);
}

// Texts are joined: "Hel", "lo" and " world" give "Hello world". Calls are keyed by their place in
// the list: the second piece adds to the arguments of call 0, making {"a":1}, and opens call 1 in
// the same step. A place such as 99999999 in an empty list is ignored, not reached by padding the
// list.
INSTANTIATE_TEST_SUITE_P(StreamingRow, AddPiece,
    ::testing::Values(PieceCase { "texts_append", json { { "model", "m" }, { "reasoning", "" }, { "text", "Hel" } },
                          { json { { "text", "lo" } }, json { { "reasoning", "hm" }, { "text", " world" } } },
                          json { { "model", "m" }, { "reasoning", "hm" }, { "text", "Hello world" } } },
        PieceCase { "calls_open_and_grow", json { { "calls", json::array() }, { "text", "" } },
            { json { { "calls", { { "0", { { "arguments", "{\"a" }, { "id", "c1" }, { "name", "read" } } } } } },
                json { { "calls",
                    { { "0", { { "arguments", "\":1}" } } },
                        { "1", { { "arguments", "" }, { "id", "c2" }, { "name", "grep" } } } } } } },
            json { { "calls",
                       json::array({ json { { "arguments", "{\"a\":1}" }, { "id", "c1" }, { "name", "read" } },
                           json { { "arguments", "" }, { "id", "c2" }, { "name", "grep" } } }) },
                { "text", "" } } },
        PieceCase { "a_place_far_past_the_end_is_no_piece", json { { "calls", json::array() } },
            { json { { "calls", { { "99999999", { { "id", "x" } } } } } } }, json { { "calls", json::array() } } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamingRowPieces, PlacesAreTakenInTheOrderOfTheirNumbers)
{
    // One piece opens 12,000 calls: as text "10000" sorts before "2", while the list is short.
    json opened = json::object();
    json expected = json::array();
    for (int i = 0; i < 12000; ++i) {
        const std::string id = "c" + std::to_string(i);
        opened[std::to_string(i)] = json { { "arguments", "" }, { "id", id }, { "name", "read" } };
        // Each id carries its own place, so a call that is dropped or put out of order breaks the
        // comparison.
        expected.push_back(json { { "arguments", "" }, { "id", id }, { "name", "read" } });
    }
    json body { { "calls", json::array() } };
    add_piece(body, json { { "calls", opened } });
    EXPECT_EQ(body["calls"], expected);
}

struct StreamingRow : ::testing::Test {
    // Must stay declared before chat, whose initializer calls it.
    TestHub t;
    std::string chat = t.make_chat();

    Row open_row(const json& body)
    {
        auto row = append_row(t.db(), chat, "assistant", "streaming", body);
        EXPECT_TRUE(row);
        return *row;
    }
    std::int64_t pieces() { return count_of(t.db(), "SELECT count(*) FROM row_pieces"); }
    // Gives a JSON null when the row is not on the page, so the caller's comparison fails.
    json page_body(std::int64_t seq)
    {
        auto page = page_rows(t.db(), chat, std::nullopt, std::nullopt, 50, 1 << 20);
        EXPECT_TRUE(page);
        for (const auto& row : page->rows)
            if (row.seq == seq)
                return row.body;
        return nullptr;
    }
};

TEST_F(StreamingRow, EveryReaderSeesTheBodyWithItsPiecesUntilTheFinalWriteTakesTheirPlace)
{
    // A row stored whole while it streamed, as earlier versions stored it, reads as it was and
    // takes pieces after what it holds.
    Row row = open_row(json { { "calls", json::array() }, { "reasoning", "" }, { "text", "Once " } });
    ASSERT_TRUE(store_streaming_piece(t.db(), chat, row.seq, R"({"text":"upon a "})"));
    // The escaped quote shows that piece texts are decoded when joined: reasoning reads back as
    // r"1.
    ASSERT_TRUE(store_streaming_piece(t.db(), chat, row.seq, R"({"reasoning":"r\"1","text":"time"})"));
    const json expected { { "calls", json::array() }, { "reasoning", "r\"1" }, { "text", "Once upon a time" } };
    EXPECT_EQ(get_row(t.db(), chat, row.seq)->body, expected);
    EXPECT_EQ(page_body(row.seq), expected);
    auto context = read_model_context_cached(t.db(), chat);
    ASSERT_TRUE(context);
    ASSERT_FALSE((*context)->empty());
    EXPECT_EQ((*context)->back().body, expected);
    // Reading joins the pieces without folding them into the row, so both are still stored.
    EXPECT_EQ(pieces(), 2);

    json final_body = expected;
    // The added full stop makes the final body differ from the joined pieces, so a read that still
    // used them would be noticed.
    final_body["text"] = "Once upon a time.";
    ASSERT_TRUE(update_row(t.db(), chat, row.seq, "done", final_body));
    EXPECT_EQ(pieces(), 0);
    // A save that comes after the final write adds nothing.
    ASSERT_TRUE(store_streaming_piece(t.db(), chat, row.seq, R"({"text":" late"})"));
    // The late save reports success even though it stores nothing.
    EXPECT_EQ(pieces(), 0);
    EXPECT_EQ(get_row(t.db(), chat, row.seq)->body, final_body);
    EXPECT_EQ(page_body(row.seq), final_body);
}

TEST_F(StreamingRow, PiecesGoWithTheirRowAndTheirChat)
{
    Row removed = open_row(json { { "text", "" } });
    ASSERT_TRUE(store_streaming_piece(t.db(), chat, removed.seq, R"({"text":"a"})"));
    ASSERT_TRUE(delete_row(t.db(), chat, removed.seq));
    EXPECT_EQ(pieces(), 0);

    Row open = open_row(json { { "text", "" } });
    ASSERT_TRUE(store_streaming_piece(t.db(), chat, open.seq, R"({"text":"b"})"));
    // Shows the piece was really stored, so the zero after the chat's deletion means it was
    // removed.
    EXPECT_EQ(pieces(), 1);
    ASSERT_TRUE(delete_chat(t.hub(), chat));
    EXPECT_EQ(pieces(), 0);
}

} // namespace
