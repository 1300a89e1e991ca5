/*
 * Checks which row texts become searchable, how a typed query turns into a full-text match, and
 * what the searches in one chat and over the whole hub return. Most tests add rows through TestHub
 * and search them at once, while others call the text and query functions directly. Two tests
 * compare two ways to the same answer: text read piece by piece against the parsed body, and the
 * prefix index against one without prefixes. Another reads the query plan to keep the chat search
 * within the chat's range of ids.
 */
#include <gtest/gtest.h>

#include "store/rows.hpp"
#include "store/search.hpp"
#include "support/test_hub.hpp"
#include "util/json.hpp"

using namespace vindo;
using vindo::test::TestHub;

namespace {

// Counts hits over the whole hub, up to 50. A failed search fails the test and returns 0, so an
// expected 0 cannot hide an error.
std::size_t count(TestHub& t, const std::string& text)
{
    auto hits = search_rows(t.db(), text, 50);
    EXPECT_TRUE(hits) << hits.error().message;
    return hits ? hits->size() : 0;
}

} // namespace

TEST(Search, OnlyFinishedRowsWithTextAreFound)
{
    TestHub t;
    auto chat = t.make_chat();
    // The row already has its text but is still streaming, so the search has to pass over it until
    // update_row sets it to done.
    auto seq = t.add_row(chat, "assistant", { { "text", "quokka" } }, "streaming");
    EXPECT_EQ(count(t, "quokka"), 0u);
    ASSERT_TRUE(update_row(t.db(), chat, seq, "done", { { "text", "quokka" } }));
    EXPECT_EQ(count(t, "quokka"), 1u);
    // A text of blanks counts as no text, so the update has to take the row's earlier entry out of
    // the index.
    ASSERT_TRUE(update_row(t.db(), chat, seq, "done", { { "text", "  " } }));
    EXPECT_EQ(count(t, "quokka"), 0u);
    // The same word in these two kinds must stay out of the results, because their text is not
    // meant to be found.
    t.add_row(chat, "seed", { { "text", "quokka" } });
    t.add_row(chat, "compaction", { { "text", "quokka" } });
    EXPECT_EQ(count(t, "quokka"), 0u);
}

TEST(Search, ToolOutputIsIndexedUpTo64KiB)
{
    TestHub t;
    auto chat = t.make_chat();
    // The limit is 65536 bytes: the word at offset 100 lies within it, the one at 70000 beyond it.
    // The blanks between them keep both as separate words.
    std::string output(100000, ' ');
    output.replace(100, 7, "beginny");
    output.replace(70000, 7, "endword");
    t.add_row(chat, "tool", { { "output", output } }, "done");
    EXPECT_EQ(count(t, "beginny"), 1u);
    EXPECT_EQ(count(t, "endword"), 0u);
    // A multi-byte character at the limit is not split.
    std::string wide(65535, 'a');
    // The two bytes of é fall at offsets 65535 and 65536, on both sides of the limit. The
    // character is dropped whole, which leaves 65535 bytes instead of 65536.
    wide += "\xc3\xa9 tailword";
    EXPECT_EQ(row_search_text("tool", { { "output", wide } }).size(), 65535u);
}

TEST(Search, MailTextKeepsOneLinePerEvent)
{
    json body = { { "events",
        json::array({ json { { "text", "one" } }, json { { "x", 1 } }, json { { "text", "three" } } }) } };
    // The event without text still takes its place as an empty line, hence two line breaks in a
    // row.
    EXPECT_EQ(row_search_text("mail", body), "one\n\nthree");
    // A value of the wrong type gives empty text instead of an error, both for events that are no
    // array and for a text that is a number.
    EXPECT_EQ(row_search_text("mail", { { "events", "x" } }), "");
    EXPECT_EQ(row_search_text("user", { { "text", 5 } }), "");
    EXPECT_EQ(row_search_text("notice", { { "text", "n" } }), "n");
}

// The text taken from a body in one pass over its stored text is the text of the parsed body,
// whatever the body holds and however its pieces fall: repeated keys (the last counts), values of
// other types, text that is no JSON, a NUL, nesting at and past the parser's limit.
TEST(Search, BodyTextReadInOnePassIsTheParsedBodysText)
{
    // The case bodies put this inside an object, which adds one level: 255 brackets make 256
    // levels, the deepest the parser takes, and 256 brackets make 257, which it refuses.
    const std::string nested256 = std::string(255, '[') + std::string(255, ']');
    const std::string nested257 = std::string(256, '[') + std::string(256, ']');
    // Builds more than 120000 bytes of calls around the answer. The word text appears inside an
    // escaped string and as a key of a nested object, and neither may be taken for the body's own
    // text.
    std::string calls = R"("calls":[)";
    for (int i = 0; i < 40; ++i)
        calls += std::string(i ? "," : "") + R"({"name":"send_message","arguments":"{\"text\":\"not this )"
            + std::string(3000, 'x') + R"(\"}","text":"nor this"})";
    calls += "]";
    std::string wide = std::string(65535, 'a') + "\xc3\xa9 tail";
    // The body is a std::string because two cases contain a NUL and pass their length of 14
    // explicitly; a plain literal would end at the NUL. Some checks below pick cases by position,
    // so add new ones at the end.
    const struct {
        const char* kind;
        std::string body;
    } cases[] = {
        { "user", R"({"text":"hello there"})" },
        { "user", R"( {"a":{"text":"inner"},"text":"outer","b":["text",{"text":"deep"}]} )" },
        { "user", R"({"text":"first","text":"last"})" },
        { "user", R"({"text":"first","text":7})" },
        { "user", R"({"text":"first","text":{"text":"inside"}})" },
        { "user", R"({"text":"first","text":["x"],"other":"y"})" },
        { "user", R"({"text":5})" },
        { "user", R"({"text":null,"text":"again"})" },
        { "user", R"({"text":"esc \"q\" \u00e9 \ud83d\ude00 a\u0000b"})" },
        { "user", R"({"text":"x","n":1e999})" },
        { "user", R"({"text":"x","n":-12.5e3,"m":18446744073709551616,"t":true,"f":false})" },
        { "user", "{\"text\":\"bad \xff utf-8\"}" },
        { "user", R"({"text":"x"} trailing)" },
        { "user", std::string("{\"text\":\"x\"}\0{}", 14) },
        { "user", std::string("{\"text\":\"a\0b\"}", 14) },
        { "user", R"({"text":"x",)" },
        { "user", R"(["text","x"])" },
        { "user", R"("text")" },
        { "user", "" },
        { "user", "{\"text\":\"ok\",\"n\":" + nested256 + "}" },
        { "user", "{\"text\":\"ok\",\"n\":" + nested257 + "}" },
        { "user", "{\"text\":\"ok\",\"n\":" + std::string(255, '[') + "}" },
        { "assistant", R"({"text":"the answer",)" + calls + R"(,"items")" + calls.substr(7) + "}" },
        { "notice", R"({"text":"a notice"})" },
        { "tool", R"({"output":"done","text":"not this"})" },
        { "tool", R"({"output":")" + wide + R"("})" },
        { "tool", R"({"output":5})" },
        { "mail", R"({"events":[{"text":"one"},{"x":1},{"text":"three"}]})" },
        { "mail", R"({"events":[1,"s",null,[{"text":"in array"}],{"text":7},{"a":{"text":"deep"}},{}]})" },
        { "mail", R"({"events":[{"text":"a","text":"b"},{"text":"c","text":[1]},{"text":"d","text":{"x":"y"}}]})" },
        { "mail", R"({"events":[{"text":"old"}],"events":"x"})" },
        { "mail", R"({"events":"x","events":[{"text":"new"}]})" },
        { "mail", R"({"events":[{"text":"old"}],"events":{"text":"obj"}})" },
        { "mail", R"({"events":[],"text":"not this"})" },
        { "mail", R"({"other":[{"text":"no"}],"x":{"y":{"text":"no"}},"events":[{"text":"yes"}]})" },
        { "mail", R"({"events":[{"text":"x"}])" },
        { "seed", R"({"text":"never"})" },
        { "compaction", R"({"text":"never"})" },
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.body);
        // A body that does not parse is treated as null, so the expected text comes from
        // row_search_text in each case, broken bodies included.
        const std::string want = row_search_text(c.kind, parsed ? *parsed : json(nullptr));
        // Pieces of one byte split every key, escape and multi-byte character, and pieces of seven
        // shift the breaks along the body. kBodyPiece is the size the code defines for itself.
        for (std::size_t piece : { std::size_t { 1 }, std::size_t { 7 }, kBodyPiece })
            EXPECT_EQ(body_search_text(c.kind, c.body, piece), want) << c.kind << " " << c.body.substr(0, 80);
    }
    // The table holds cases with text, so the check above is no comparison of empty strings.
    EXPECT_EQ(body_search_text("user", R"({"text":"first","text":"last"})"), "last");
    // Case 22 has calls both before and after being cut with substr(7), which drops the seven
    // characters of the quoted name so the same array can follow another key.
    EXPECT_EQ(body_search_text("assistant", cases[22].body), "the answer");
    // Seven events without a usable text give seven empty lines, joined by six line breaks. The
    // text in the inner array and the one under another key do not count.
    EXPECT_EQ(body_search_text("mail", cases[28].body, 1), "\n\n\n\n\n\n");
    // Cases 19 and 20 differ by one level of nesting. At 256 levels the text is found; at 257 the
    // whole body counts as unreadable, though its text comes before the deep part.
    EXPECT_EQ(body_search_text("user", cases[19].body), "ok");
    EXPECT_EQ(body_search_text("user", cases[20].body), "");
}

TEST(Search, QueryQuotingAndWordLimit)
{
    // Each word is quoted, and the star after the last one makes it a prefix, since the user may
    // still be typing it.
    EXPECT_EQ(fts_query("deploy the serv"), R"("deploy" "the" "serv"*)");
    // A quote inside a word is doubled, as FTS5 wants it, so it cannot end the quoted word early.
    EXPECT_EQ(fts_query(R"(say "hi")"), R"("say" """hi"""*)");
    // The ideographic space U+3000 separates words like a blank or a tab. With no word left there
    // is no query at all, rather than an empty one.
    EXPECT_FALSE(fts_query(" \t\u3000 "));
    auto q = fts_query("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13");
    // The thirteenth word is dropped, and the star moves to the twelfth as the last word kept.
    EXPECT_EQ(*q, R"("w1" "w2" "w3" "w4" "w5" "w6" "w7" "w8" "w9" "w10" "w11" "w12"*)");

    TestHub t;
    auto chat = t.make_chat();
    t.add_row(chat, "user", { { "text", "a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 said \"quoted\" café" } });
    // The missing word is the thirteenth and is cut off, so the row is found. In the next check it
    // is the twelfth and counts, so the row is not.
    EXPECT_EQ(count(t, "a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 notthere"), 1u);
    EXPECT_EQ(count(t, "a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 notthere"), 0u);
    EXPECT_EQ(count(t, "\"quoted"), 1u);
    // The index folds accents, so the plain spelling finds café.
    EXPECT_EQ(count(t, "cafe"), 1u);
    EXPECT_EQ(count(t, "   "), 0u);
    // Quoting turns the operators and signs into ordinary words. Unquoted, this would be a syntax
    // error, and count would report it.
    EXPECT_EQ(count(t, "AND OR NOT ( * :"), 0u);
    // A NUL separates words like white space.
    EXPECT_EQ(count(t, std::string("a1\0a2", 5)), 1u);
    // The length is passed explicitly because the literal would otherwise end at the NUL and give
    // an empty string.
    EXPECT_EQ(count(t, std::string("\0", 1)), 0u);
    // Both halves are searched. If the query ended at the NUL, caf would be the last word and its
    // prefix would find café.
    EXPECT_EQ(count(t, std::string("caf\0notthere", 12)), 0u);
}

TEST(Search, OneChatInOrderAllChatsRankedWithSnippets)
{
    TestHub t;
    auto a = t.make_chat();
    auto b = t.make_chat();
    // These rows get seq 1 to 5 in chat a, which the loop below reads back as the order of the
    // hits.
    for (int i = 0; i < 5; ++i)
        t.add_row(a, "user", { { "text", "gizmo number " + std::to_string(i) } });
    t.add_row(b, "assistant", { { "text", "gizmo gizmo gizmo" } });
    auto in_a = search_chat_rows(t.db(), a, "gizmo", 2000);
    ASSERT_TRUE(in_a);
    ASSERT_EQ(in_a->size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ((*in_a)[i].seq, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ((*in_a)[0].snippet, "\x01gizmo\x02 number 0");
    // Six rows match the partial word, and the limit keeps the three best. The row of chat b comes
    // first because it repeats the word three times in a short text, although it was added last.
    auto all = search_rows(t.db(), "gizm", 3);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].chat_id, b);
    EXPECT_EQ(search_hit_to_json((*all)[0]),
        (json { { "chatId", b }, { "seq", 1 }, { "kind", "assistant" }, { "snippet", (*all)[0].snippet } }));
}

// The match runs once over the index, limited to the chat's stretch of ids, and the chat's rows
// are then looked up by id; without the range it would read every match in the hub.
TEST(Search, ChatSearchReadsOnlyTheChatsStretchOfTheIndex)
{
    TestHub t;
    // The return type is spelled out because TRY_ASSIGN returns an error from the lambda while the
    // normal path returns the list of steps.
    auto plan = with_reader(t.db(), [](DbConn& conn) -> Result<std::vector<std::string>> {
        TRY_ASSIGN(Statement stmt, conn.prepare("EXPLAIN QUERY PLAN " + std::string(chat_search_statement())));
        // The parameters are the match, the first and last id of the range, and the limit. The
        // values just have to be valid, since the statement is planned and not run.
        stmt.bind(1, "\"x\"").bind(2, 1).bind(3, 2).bind(4, 10);
        std::vector<std::string> steps;
        for (;;) {
            TRY_ASSIGN(bool has, stmt.step());
            if (!has)
                return steps;
            // Column 3, counted from 0, holds the readable text of a plan step.
            steps.push_back(stmt.text(3));
        }
    });
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_GE(plan->size(), 2u);
    const std::string& scan = (*plan)[0];
    EXPECT_EQ(scan.rfind("SCAN rows_fts VIRTUAL TABLE", 0), 0u) << scan;
    // The full-text table's plan names its constraints: M the match, > and < the rowid range.
    const std::string constraints = scan.substr(scan.rfind(':') + 1);
    EXPECT_NE(constraints.find('M'), std::string::npos) << scan;
    EXPECT_NE(constraints.find('>'), std::string::npos) << scan;
    EXPECT_NE(constraints.find('<'), std::string::npos) << scan;
    // The second step has to fetch the text directly by its id, one lookup per match.
    EXPECT_NE((*plan)[1].find("INTEGER PRIMARY KEY"), std::string::npos) << (*plan)[1];
    EXPECT_EQ(plan->size(), 2u) << "no sorting step: the index gives row order";
}

// Chats keep their texts apart however their rows interleave in time, and a removed chat's key
// may be given again without finding the old chat's texts.
TEST(Search, EachChatFindsOnlyItsOwnRows)
{
    TestHub t;
    auto a = t.make_chat();
    auto b = t.make_chat();
    // The rows of the two chats alternate, so their texts are written in turn and cannot lie
    // together by accident of time.
    for (int i = 0; i < 3; ++i) {
        t.add_row(a, "user", { { "text", "shared word a" + std::to_string(i) } });
        t.add_row(b, "assistant", { { "text", "shared word b" + std::to_string(i) } });
    }
    auto in_b = search_chat_rows(t.db(), b, "shared word", 2000);
    ASSERT_TRUE(in_b);
    ASSERT_EQ(in_b->size(), 3u);
    for (const auto& hit : *in_b)
        EXPECT_EQ(hit.chat_id, b);
    // The limit takes the first hits in row order, so the second hit is seq 2 of chat a. Seq is
    // counted per chat and is not shifted by the rows of b in between.
    auto limited = search_chat_rows(t.db(), a, "shared", 2);
    ASSERT_TRUE(limited);
    ASSERT_EQ(limited->size(), 2u);
    EXPECT_EQ((*limited)[1].seq, 2);
    // A chat that does not exist gives an empty result, not an error.
    auto unknown = search_chat_rows(t.db(), "no-such-chat", "shared", 10);
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->empty());

    // Deletes the chat with plain SQL, so its texts have to disappear through the schema itself
    // and not through a function of the hub.
    ASSERT_TRUE(with_writer(t.db(), [&](DbConn& conn) { return conn.exec("DELETE FROM chats WHERE id='" + b + "'"); }));
    // The new chat may receive the key that b had. If b's texts were still in the index, they
    // would fall in this chat's range and the search below would find them.
    auto c = t.make_chat();
    t.add_row(c, "user", { { "text", "fresh" } });
    auto in_c = search_chat_rows(t.db(), c, "shared", 10);
    ASSERT_TRUE(in_c);
    EXPECT_TRUE(in_c->empty());
    // The three rows left are those of chat a, so b's entries are gone from the search over the
    // whole hub too.
    auto everywhere = search_rows(t.db(), "shared", 50);
    ASSERT_TRUE(everywhere);
    EXPECT_EQ(everywhere->size(), 3u);
}

// The prefix terms of the index change how a partial last word is read, never what it finds: the
// chat's search gives the same rows and snippets as the chat's statement on an index without them,
// whatever the length of the partial word, its case, accents or script, and whatever the limit.
TEST(Search, PrefixTermsKeepResultsAndSnippets)
{
    TestHub t;
    auto a = t.make_chat();
    auto b = t.make_chat();
    // Mixes words with shared beginnings, repeated words, texts long enough for a shortened
    // snippet, accents both composed and combining, special letter cases, and Cyrillic, Greek and
    // Japanese.
    const char* texts[] = {
        "deploy the release today, then check the relevant logs and the reliable backup of release notes",
        "Réunion at the café: a naïve relay of the RELEASE plan",
        "r rr rrr rrrr reread rebuild re-release",
        "nothing to see here",
        "the status of build 12 before the release; the status of build 13 after the release of relays",
        "x",
        "long text: one two three four five six seven eight nine ten eleven twelve release thirteen fourteen "
        "fifteen sixteen seventeen relevant eighteen nineteen twenty reliable twentyone",
        "Выпуск релиза назначен; РЕЛИЗНЫЕ заметки и релизы",
        "Ελληνικά: η έκδοση ΕΚΔΟΣΕΙΣ εκδοτικός",
        "e\u0301te\u0301 e\u0301tude Straße STRASSE Ǆemal ǆema Æbleskiver",
        "日本語のテキスト リリース",
    };
    // Chat b gets the same texts plus one word of its own, so a search that strayed out of chat a
    // would return extra hits, and elsewh should find nothing in a.
    for (const char* text : texts) {
        t.add_row(a, "user", { { "text", text } });
        t.add_row(b, "assistant", { { "text", std::string(text) + " elsewhere" } });
    }
    // More rows sharing a partial word's first three characters than the scratch index takes, most of
    // them not matching.
    for (int i = 0; i < 700; ++i)
        t.add_row(a, i % 2 ? "assistant" : "user",
            { { "text", (i % 7 ? "a relay number " : "the release number ") + std::to_string(i) } });
    auto plain_statement = std::string(chat_search_statement());
    // Points the chat's own statement at the comparison table. The step of 14 is the length of the
    // new name; since that name contains the old one, a shorter step would find it again and never
    // end.
    for (std::size_t at = 0; (at = plain_statement.find("rows_fts", at)) != std::string::npos; at += 14)
        plain_statement.replace(at, 8, "rows_fts_plain");
    // Has to come before the rebuild below, which reads row_texts and would miss a text not yet
    // written there.
    ASSERT_TRUE(index_pending_texts(t.db()));
    ASSERT_TRUE(with_writer(t.db(), [](DbConn& conn) {
        return conn.exec("CREATE VIRTUAL TABLE rows_fts_plain USING fts5(text, content='row_texts', "
                         "content_rowid='id', tokenize='unicode61 remove_diacritics 2'); "
                         "INSERT INTO rows_fts_plain(rows_fts_plain) VALUES ('rebuild');");
    }));
    // Runs the changed statement for chat a with the id range worked out by hand. For key 1 it
    // reaches from 4294967296 to 8589934591, which covers each seq that fits in 32 bits.
    auto run_plain = [&](const std::string& match, std::int64_t limit) {
        return with_writer(t.db(), [&](DbConn& conn) -> Result<std::vector<std::string>> {
            TRY_ASSIGN(Statement key, conn.prepare("SELECT key FROM chat_keys WHERE chat_id=?1"));
            key.bind(1, a);
            TRY(key.step_row());
            const std::int64_t k = key.int64(0);
            TRY_ASSIGN(Statement stmt, conn.prepare(plain_statement));
            stmt.bind(1, match).bind(2, k << 32).bind(3, (k << 32) | 0xFFFFFFFF).bind(4, limit);
            std::vector<std::string> out;
            for (;;) {
                TRY_ASSIGN(bool has, stmt.step());
                if (!has)
                    return out;
                // The fields are joined in the same order as for the real search below, so the two
                // lists can be compared directly.
                out.push_back(
                    stmt.text(0) + " " + std::to_string(stmt.int64(1)) + " " + stmt.text(2) + " " + stmt.text(3));
            }
        });
    };
    // Then again with a third of the rows marked as not yet indexed: a search passes over their
    // index entries and matches their texts beside the index, and must read the same.
    for (bool marked : { false, true }) {
        if (marked) {
            // Marks every third row in both chats without touching the index, so the marked rows
            // have an entry and a pending mark at once.
            ASSERT_TRUE(with_writer(t.db(), [](DbConn& conn) {
                return conn.exec("INSERT INTO row_texts_pending(chat_id, seq) SELECT chat_id, seq FROM row_texts "
                                 "WHERE seq % 3 = 0");
            }));
        }
        // Started anew for each pass, so the pass with marked rows has to reach the minimum by
        // itself.
        std::size_t found = 0;
        for (const char* typed : { "r", "re", "rel", "rele", "relea", "Rel", "ré", "RÉU", "deploy r", "deploy rel",
                 "the status of b", "release rel", "caf", "naï", "x", "e", "twelve re", "re re", "nothing",
                 // partial words past the index's prefix terms
                 "releas", "RELEASE", "release", "relevant", "reliable", "Réuni", "REUNION", "naïve", "NAIVE",
                 "deploy relea", "twelve releas", "re-rele", "re-release", "...relea", "relea\"se", "reliablest",
                 "zzzzzz", "number 69", "relay numb", "выпу", "РЕЛИЗН", "релиз", "έκδο", "ΕΚΔΟΣ", "εκδοτ", "étud",
                 "e\u0301tu", "straß", "STRASS", "ǅema", "æbles", "リリース", "日本語のテ",
                 // no hit here, though the other chat has them
                 "elsewh", "deploy elsewh", "ÉLSEWHERE", "zzz-elsewh" }) {
            auto match = fts_query(typed);
            ASSERT_TRUE(match) << typed;
            // Chat a has 711 rows, so 2000 cuts nothing off, while 3 makes the search stop early
            // and shows whether both sides keep the same first hits.
            for (std::int64_t limit : { 2000, 3 }) {
                auto hits = search_chat_rows(t.db(), a, typed, limit);
                auto without = run_plain(*match, limit);
                ASSERT_TRUE(hits) << hits.error().message;
                ASSERT_TRUE(without) << without.error().message;
                std::vector<std::string> got;
                for (const auto& h : *hits)
                    got.push_back(h.chat_id + " " + std::to_string(h.seq) + " " + h.kind + " " + h.snippet);
                EXPECT_EQ(got, *without) << typed << " limit " << limit << (marked ? " (marked)" : "");
                if (limit == 2000)
                    found += got.size();
            }
        }
        // Two empty lists would also be equal. This makes sure that the searches really found
        // rows.
        EXPECT_GT(found, 400u);
    }
    // The scratch index opened the readers' temporary storage only while it was in use.
    for (std::size_t i = 0; i < 2 * kReaderCount; ++i) {
        // Creating a temporary table is itself a write to temporary storage, so a reader has to
        // refuse it. A reader that had stayed open for writing would accept it and fail the check.
        auto write = with_reader(t.db(), [&](DbConn& conn) { return conn.exec("CREATE TEMP TABLE probe(x)"); });
        EXPECT_FALSE(write) << "reader " << i << " accepts writes";
    }
}
