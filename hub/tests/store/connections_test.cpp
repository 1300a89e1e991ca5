/*
 * Tests how connections are checked, cleaned and stored. A table covers the address rule by
 * itself; the other tests send requests through the save call, which uses an id in the request to
 * tell an update from a new record. After a run of refusals the list is counted, to show that a
 * refused request left nothing behind. The last test follows one connection through update, use by
 * a chat, deletion and output as JSON.
 */
#include <gtest/gtest.h>

#include "store/chats.hpp"
#include "store/connections.hpp"
#include "support/test_hub.hpp"

using namespace vindo;
using vindo::test::TestHub;

namespace {

// The spaces around name and model are there for the save call to trim. Keys in "extra" replace
// the defaults whole, so a test changes just the field it is about.
json request(const std::string& base, json extra = json::object())
{
    json r = { { "name", " Local " }, { "model", " gpt " }, { "baseUrl", base } };
    r.update(extra);
    return r;
}

const ApiError kAddressError { "invalid", "The address must start with https:// (or http:// on this Mac)" };

// One address with the verdict expected for it. The address is also printed on failure, because
// the test names hold only an index.
struct UrlCase {
    std::string url;
    bool ok;
};

class BaseUrl : public ::testing::TestWithParam<UrlCase> { };

} // namespace

TEST_P(BaseUrl, Rule)
{
    EXPECT_EQ(is_allowed_base_url(GetParam().url), GetParam().ok) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(Addresses, BaseUrl,
    ::testing::Values(UrlCase { "https://api.example.com/v1", true }, UrlCase { "http://127.0.0.1:8080", true },
        UrlCase { "http://127.0.0.1", true }, UrlCase { "http://localhost:11434/v1", true },
        UrlCase { "http://localhost/v1", true }, UrlCase { "http://[::1]:8000", true },
        UrlCase { "http://localhostx", false }, UrlCase { "http://localhost.evil.com", false },
        UrlCase { "http://example.com", false }, UrlCase { "HTTPS://api.example.com", false },
        UrlCase { "http://localhost:", false }, UrlCase { "http://localhost:80x", false },
        UrlCase { "http://127.0.0.1@evil.com", false }, UrlCase { "", false }, UrlCase { "ftp://x", false }),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Connections, SaveCleansAndValidates)
{
    TestHub t;
    // All trailing slashes are cut, so a path can later be appended with a single one.
    auto c = save_connection(t.hub(), request("https://api.example.com/v1///"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->name, "Local");
    EXPECT_EQ(c->model, "gpt");
    EXPECT_EQ(c->api, "responses");
    EXPECT_EQ(c->base_url, "https://api.example.com/v1");
    EXPECT_EQ(c->options, json::object());
    // A blank API counts as not given and falls back to the default, while another name, as in
    // "chat" below, is refused.
    EXPECT_EQ(save_connection(t.hub(), request("https://x", { { "api", "   " } }))->api, "responses");

    EXPECT_EQ(save_connection(t.hub(), request("http://localhostx")).error(), kAddressError);
    // Nothing is left once the slashes are cut, so this is judged as an empty address.
    EXPECT_EQ(save_connection(t.hub(), request("///")).error(), kAddressError);
    EXPECT_TRUE(save_connection(t.hub(), request("http://127.0.0.1:8080")));
    EXPECT_EQ(save_connection(t.hub(), request("https://x", { { "name", " " } })).error(),
        (ApiError { "invalid", "A connection needs a name and a model" }));
    EXPECT_EQ(save_connection(t.hub(), request("https://x", { { "api", "chat" } })).error(),
        (ApiError { "invalid", "Only the Responses API is supported so far" }));
    // Leaving options out gives an empty object, but an explicit null is an error.
    EXPECT_EQ(save_connection(t.hub(), request("https://x", { { "options", nullptr } })).error(),
        (ApiError { "invalid", "Options must be an object" }));
    // Prices are checked when saving and must be an object by model, as in the accepted request
    // below with its input and output price.
    auto prices = save_connection(t.hub(), request("https://x", { { "options", { { "prices", 5 } } } }));
    ASSERT_FALSE(prices);
    EXPECT_EQ(prices.error().code, "invalid");
    EXPECT_TRUE(save_connection(t.hub(),
        request("https://x", { { "options", { { "prices", { { "m", { { "input", 1 }, { "output", 2 } } } } } } } })));
    // The four are the first save, the one with the blank API, the local address and the one with
    // valid prices.
    EXPECT_EQ(list_connections(t.hub())->size(), 4u);
}

TEST(Connections, HeadersMustBeSendable)
{
    TestHub t;
    auto good
        = save_connection(t.hub(), request("https://x", { { "options", { { "headers", { { "X-Org", "acme" } } } } } }));
    ASSERT_TRUE(good) << good.error().message;
    // A line break in a value would end the header and start another one. The length 3 is given so
    // that the string keeps its zero byte, which a plain literal would cut to "a". The last three
    // have names that cannot be sent: with a space, with a line break, and empty.
    for (auto headers : { json { { "X-A", "v\r\nInjected: 1" } }, json { { "X-A", std::string("a\0b", 3) } },
             json { { "Bad Name", "v" } }, json { { "X\nY", "v" } }, json { { "", "v" } } }) {
        auto r = save_connection(t.hub(), request("https://x", { { "options", { { "headers", headers } } } }));
        ASSERT_FALSE(r) << headers.dump();
        EXPECT_EQ(r.error().code, "invalid");
        // The message has to point to the headers, yet a refused name holding a line break must
        // not bring that break into it.
        EXPECT_NE(r.error().message.find("header"), std::string::npos);
        EXPECT_EQ(r.error().message.find('\n'), std::string::npos);
    }
    EXPECT_EQ(list_connections(t.hub())->size(), 1u);
}

TEST(Connections, UpdateDeleteListAndJson)
{
    TestHub t;
    auto b = save_connection(t.hub(), request("https://b", { { "name", "beta" } }));
    auto a = save_connection(t.hub(), request("https://a", { { "name", "Alpha" } }));
    // The id turns the save into an update: the id and creation time stay, the other fields come
    // from the request.
    auto updated = save_connection(t.hub(),
        request("https://b2", { { "id", b->id }, { "name", "beta2" }, { "options", { { "reasoning", true } } } }));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->id, b->id);
    EXPECT_EQ(updated->base_url, "https://b2");
    EXPECT_EQ(updated->created_at, b->created_at);
    auto list = list_connections(t.hub());
    // "beta" was saved first, so this order comes from the names and not from the time of saving.
    EXPECT_EQ((*list)[0].name, "Alpha");
    EXPECT_EQ((*list)[1].name, "beta2");

    NewChat in;
    in.mode = "edit";
    in.connection_id = a->id;
    auto chat = create_chat(t.hub(), in);
    ASSERT_TRUE(chat);
    // The chat outlives its connection and merely loses the link, so it can be given another one.
    ASSERT_TRUE(delete_connection(t.hub(), a->id));
    EXPECT_FALSE(get_chat(t.hub(), chat->id)->connection_id);
    // An id that is gone is an error and does not create a connection anew under the old id.
    EXPECT_EQ(save_connection(t.hub(), request("https://a", { { "id", a->id } })).error(),
        (ApiError { "not_found", "That connection no longer exists" }));
    EXPECT_EQ(get_connection(t.hub(), a->id).error(), (ApiError { "not_found", "That connection no longer exists" }));
    EXPECT_EQ(list_connections(t.hub())->size(), 1u);

    // Whether a key exists is told by the caller through the flag, and the output carries just
    // that yes or no. Comparing the dumped text also pins that no further field appears.
    auto j = connection_to_json(*updated, true);
    EXPECT_EQ(dump_json(j),
        dump_json(json { { "api", "responses" }, { "baseUrl", "https://b2" }, { "createdAt", updated->created_at },
            { "hasKey", true }, { "id", b->id }, { "model", "gpt" }, { "name", "beta2" },
            { "options", { { "reasoning", true } } }, { "updatedAt", updated->updated_at } }));
}
