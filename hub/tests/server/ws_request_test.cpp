// The request reader gives the document the general JSON parser gives, whichever way it reads it.

#include <string>

#include <gtest/gtest.h>

#include "server/ws_request.hpp"
#include "util/json.hpp"

using namespace vindo;

namespace {

TEST(WsRequest, ReadsWhatTheGeneralParserReads)
{
    const std::string texts[] = {
        R"({"rid":1,"op":"hello"})",
        R"({"op":"chat.get","rid":-42,"chatId":"a_b"})",
        R"({"rid":0,"op":"x","flag":true,"off":false,"none":null})",
        R"({"rid":-0,"op":"x"})",
        R"({"rid":999999999999999999,"op":"x"})",
        R"({"rid":18446744073709551615,"op":"x"})",
        R"({"rid":1.5,"op":"x"})",
        R"({"rid":1e3,"op":"x"})",
        R"({"rid":"r","op":"first","op":"second"})",
        R"({"rid":"a","op":"b"})",
        R"({"rid":"a","rid":"b"})",
        R"({"rid":2,"op":"a much longer operation name than before"})",
        R"({"rid":true,"op":null})",
        R"({"op":"hello","rid":3})",
        R"({"op":"hello","id":3})",
        R"({"rid":1,"op":7})",
        R"({"rid":{"a":[1]},"op":"hello"})",
        R"({ "rid": 1, "op": "hello" })",
        R"({"rid":1,"op":"h\u00e9llo"})",
        R"({"rid":1,"op":"hé"})",
        R"({})",
        R"([1,2])",
        "{\"rid\":1,\"op\":\"a\tb\"}",
        R"({"rid":01,"op":"x"})",
        R"({"rid":-,"op":"x"})",
        R"({"rid":1,"op":"x",})",
        R"({"rid":1,"op":"x"}x)",
        R"({"rid":1,"op":"x"} )",
        R"({"rid":1,"op":"x")",
        R"({"rid":1,"op":"x)",
        R"({"rid"})",
        R"({"rid":tru})",
        R"({"rid":nulls})",
        R"({)",
        R"({})"
        "}",
        "not json",
        "{\"rid\":1,\"op\":\"\xdc\"}",
        "{\"rid\":1,\"op\":\"x\",\"k\xc3\":2}",
        "{\"rid\":1,\"op\":\"\xed\xa0\x80\"}",
        "\xEF\xBB\xBF{\"rid\":7,\"op\":\"hello\"}",
        " \t\xEF\xBB\xBF{\"rid\":7,\"op\":\"hello\"}",
        "\xEF\xBB\xBF\xEF\xBB\xBF{\"rid\":7}",
    };
    // Each text is read into the document that the text before it gave back (other keys, other
    // value types), then fresh, then into the one that a request of the same keys gave back.
    for (std::size_t i = 0; i < std::size(texts) * 3; ++i) {
        const std::string& text = texts[i / 3];
        if (i % 3 == 1) {
            server::WsRequest other;
            other.body = json { { "no text has this key", 0 } };
            server::recycle_ws_request(std::move(other));
        } else if (i % 3 == 2) {
            if (auto same = server::read_ws_request(text))
                server::recycle_ws_request(std::move(*same));
        }
        auto general = parse_json(text);
        auto request = server::read_ws_request(text);
        ASSERT_EQ(request.has_value(), general.has_value()) << text;
        if (!general)
            continue;
        EXPECT_EQ(request->body, *general) << text;
        EXPECT_EQ(request->body.dump(), general->dump()) << text;
        const json rid = general->is_object() ? general->value("rid", json()) : json();
        auto written = parse_json(request->rid);
        ASSERT_TRUE(written) << text << " gave the rid " << request->rid;
        EXPECT_EQ(written->dump(), rid.dump()) << text;
        EXPECT_EQ(written->type(), rid.type()) << text;
        const auto op = general->is_object() ? general->find("op") : general->end();
        EXPECT_EQ(request->op, op != general->end() && op->is_string() ? op->get<std::string>() : "") << text;
        server::recycle_ws_request(std::move(*request));
    }
}

// A client matches replies by its own id: the rid goes back as written, not as the parser's
// double or integer would print it.
TEST(WsRequest, KeepsTheRidAsWritten)
{
    const std::pair<std::string, std::string> cases[] = {
        { R"({"rid":18446744073709551617,"op":"x"})", "18446744073709551617" },
        { R"({"op":"x","rid":12345678901234567890123})", "12345678901234567890123" },
        { R"({"rid":1.10,"op":"x"})", "1.10" },
        { R"({"rid":-0,"op":"x"})", "-0" },
        { R"({"rid":1E3,"op":"x"})", "1E3" },
        { R"({ "rid" : 7 , "op":"x"})", "7" },
        { R"({"rid":{"n":[1.50, 2]},"op":"x"})", R"({"n":[1.50, 2]})" },
        { R"({"rid":"\u0041","op":"x"})", R"("\u0041")" },
        { R"({"r\u0069d":0.5,"op":"x"})", "0.5" },
        { R"({"rid":1,"rid":2.0})", "2.0" },
        { R"({"op":"x"})", "null" },
        { R"([1.10])", "null" },
        // Whatever the parser passes over before the object, the rid is still read from the text.
        { "\xEF\xBB\xBF{\"rid\":7,\"op\":\"hello\"}", "7" },
        { "\xEF\xBB\xBF \r\n{\"rid\":1.10}", "1.10" },
        { " {\"rid\":1.10}", "1.10" },
    };
    for (const auto& [text, rid] : cases) {
        auto request = server::read_ws_request(text);
        ASSERT_TRUE(request) << text;
        EXPECT_EQ(request->rid, rid) << text;
        EXPECT_EQ(server::reply_success_text(request->rid, "{}"), R"({"ok":true,"re":)" + rid + R"(,"result":{}})");
    }
}

} // namespace

// A result is written out off the lane once it holds a large reply's worth of text or of values,
// however deep; a small one is not.
TEST(WsRequest, TellsALargeResultFromASmallOne)
{
    const auto many = [](std::size_t n) {
        ordered_json list = ordered_json::array();
        for (std::size_t i = 0; i < n; ++i)
            list.push_back(ordered_json { { "n", i } });
        return list;
    };
    const struct {
        const char* name;
        ordered_json result;
        bool large;
    } cases[] = {
        { "a chat", ordered_json { { "id", "abc" }, { "title", "Hello" }, { "usage", { { "in", 3 } } } }, false },
        { "a long text", ordered_json { { "text", std::string(server::kLargeReply, 'x') } }, true },
        { "a long text deep inside",
            ordered_json { { "rows", { { { "body", { { "text", std::string(server::kLargeReply, 'x') } } } } } } },
            true },
        { "a long key", ordered_json { { std::string(server::kLargeReply, 'k'), 1 } }, true },
        { "many small values", ordered_json { { "chats", many(server::kLargeReply / 2) } }, true },
        { "a few hundred small values", ordered_json { { "chats", many(300) } }, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(server::large_result(c.result), c.large) << c.name;
}
