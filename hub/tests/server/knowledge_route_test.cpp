// The /knowledge route of a real server in front of a real hub with a live grant: the guards in
// their order, the body limits, and how a call's value and refusal are answered.

#include <chrono>

#include <unistd.h>

#include <gtest/gtest.h>

#include "memory/knowledge_grants.hpp"
#include "server_fixture.hpp"
#include "support/loopback.hpp"
#include "support/test_hub.hpp"
#include "util/json.hpp"

using namespace vindo;
using namespace vindo::test;

namespace {

// The members are built in the order they are declared: the server takes the hub in its
// initializer, so the hub must come before it, and it also outlives it on the way down. SetUp then
// asks for the grant with the origin of a server that already has its port.
class KnowledgeRoute : public ::testing::Test {
protected:
    void SetUp() override
    {
        chat_id = hub.make_chat();
        auto access = memory::grant_knowledge_access(hub.shared(), chat_id, "Coder", server.origin());
        ASSERT_TRUE(access);
        // The token is handed out as the value of the first environment entry in the server
        // description that comes with the grant. The handle is kept beside it so that a test can
        // end the grant.
        token = access->server["env"][0]["value"].get<std::string>();
        handle = std::move(access->handle);
    }

    RawResponse post(const std::string& headers, const std::string& body)
    {
        // Content-Length is counted from the body, so callers pass only header lines, each ending
        // in "\r\n". "Connection: close" matters because raw_request reads until the peer closes.
        return raw_request(server.port(),
            "POST /knowledge HTTP/1.1\r\nHost: " + server.host() + "\r\n" + headers
                + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    std::string auth() { return "Authorization: Bearer " + token + "\r\n"; }

    TestHub hub;
    TestServer server { hub.shared() };
    std::string chat_id;
    std::string token;
    memory::KnowledgeGrantHandle handle;
};

const std::string kJson = "Content-Type: application/json\r\n";
const std::string kSearch = R"({"name":"memory_search","arguments":{"query":"anything"}})";

TEST_F(KnowledgeRoute, GuardsInOrder)
{
    // The 403 rows carry a good token and type, so only the browser header can refuse them. The
    // scheme is matched by case: "bearer" counts as no token at all, while a token one character
    // short or long is looked up and found invalid. The media type is matched by case too, but a
    // charset parameter after it is accepted.
    struct Case {
        std::string headers;
        unsigned status;
        std::string body;
    } cases[] = {
        // A valid token and body do not help a request that a browser could have made.
        { "Origin: null\r\n" + auth() + kJson, 403, "Knowledge tokens are for local agent processes only" },
        { "Cookie: vindo_hub_session=x\r\n" + auth() + kJson, 403,
            "Knowledge tokens are for local agent processes only" },
        { "Sec-Fetch-Site: same-origin\r\n" + auth() + kJson, 403,
            "Knowledge tokens are for local agent processes only" },
        { "Authorization: bearer " + token + "\r\n" + kJson, 401, "Missing knowledge token" },
        { "Authorization: bearer \r\n" + kJson, 401, "Missing knowledge token" },
        { "Authorization: Bearer " + token.substr(1) + "\r\n" + kJson, 401, "Invalid or revoked knowledge token" },
        { "Authorization: Bearer " + token + "0\r\n" + kJson, 401, "Invalid or revoked knowledge token" },
        { auth() + "Content-Type: application/JSON\r\n", 415, "Knowledge requests use JSON" },
        { auth() + "Content-Type: text/plain\r\n", 415, "Knowledge requests use JSON" },
        { auth(), 415, "Knowledge requests use JSON" },
        { auth() + "Content-Type: application/json; charset=utf-8\r\n", 200, "" },
    };
    for (const auto& c : cases) {
        auto r = post(c.headers, kSearch);
        EXPECT_EQ(r.status, c.status) << c.headers;
        // The accepted row leaves its body empty in the table, so only refusals have their text
        // compared.
        if (c.status != 200) {
            EXPECT_EQ(r.body, c.body) << c.headers;
        }
        EXPECT_TRUE(r.has("content-security-policy")) << c.headers;
    }
    // This request passes the token and type guards and fails only when its cut-off body is
    // parsed.
    EXPECT_EQ(post(auth() + kJson, "{\"name\":").body, "Invalid JSON");
}

TEST_F(KnowledgeRoute, BodyLimits)
{
    // Padding with white space keeps the body one JSON value of the size wanted.
    auto padded = [&](std::size_t size) { return kSearch + std::string(size - kSearch.size(), ' '); };
    // The limit is inclusive: 262,144 bytes (256 KiB) are served and one byte more is refused. The
    // size given to padded must not be below that of kSearch, since the subtraction is unsigned.
    auto exact = post(auth() + kJson, padded(262'144));
    EXPECT_EQ(exact.status, 200u) << exact.body;
    auto over = post(auth() + kJson, padded(262'145));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, "Knowledge request is too large or too slow");
    // Far past the HTTP layer's own default limit the answer still comes.
    auto huge = post(auth() + kJson, padded(3 * 1024 * 1024));
    EXPECT_EQ(huge.status, 413u);
    // A chunked request declares no total length up front, so the limit has to hold on the bytes
    // as they arrive.
    std::string chunked_body = padded(1024 * 1024 + 7);
    char size_line[32];
    // Chunk sizes are written in hexadecimal without a prefix: 1,048,576 + 7 bytes give "100007".
    // The "0" chunk added after the data ends the body.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunked_body.size());
    auto chunked = raw_request(server.port(),
        "POST /knowledge HTTP/1.1\r\nHost: " + server.host() + "\r\n" + auth() + kJson
            + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size_line + chunked_body + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 413u);
    // Other routes never read a body; a large one is answered all the same.
    auto elsewhere = raw_request(server.port(),
        "POST /other HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Length: 2097152\r\nConnection: close\r\n\r\n"
            + std::string(2097152, 'x'));
    EXPECT_EQ(elsewhere.status, 405u);
}

TEST_F(KnowledgeRoute, ABodyThatIsTooSlowIsRefusedBeforeTheConnectionCloses)
{
    // This second server shares the fixture's hub, so the token granted in SetUp is good here as
    // well. Only the deadline differs.
    TestServer slow(hub.shared(), [](server::ServerState& s) { s.body_deadline = std::chrono::milliseconds(300); });
    int fd = connect_local(slow.port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /knowledge HTTP/1.1\r\nHost: " + slow.host() + "\r\n" + auth() + kJson
        + "Content-Length: " + std::to_string(kSearch.size()) + "\r\n\r\n";
    // The head promises the whole of kSearch but only 10 bytes follow and the socket stays open,
    // so nothing but the 300 ms deadline can end the wait. The read allows 20 seconds, far more
    // than that.
    ASSERT_TRUE(send_all(fd, head + kSearch.substr(0, 10)));
    auto r = parse_response(read_until_close(fd, 20'000));
    ::close(fd);
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Knowledge request is too large or too slow");
}

TEST_F(KnowledgeRoute, AnswersAndRevocation)
{
    auto found = post(auth() + kJson, kSearch);
    ASSERT_EQ(found.status, 200u) << found.body;
    EXPECT_EQ(found.header("content-type"), "application/json");
    EXPECT_EQ(parse_json(found.body).value(), json::parse(R"({"notes":[]})"));

    // The token is good here, so the refusal comes from the call itself: status 400 with a JSON
    // error, where the guards answer in bare text.
    auto refused = post(auth() + kJson, R"({"name":"memory_forget","arguments":{"id":1}})");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.header("content-type"), "application/json");
    EXPECT_EQ(parse_json(refused.body).value(),
        json::parse(R"({"error":{"code":"invalid","message":"This token allows only knowledge search, read, save, )"
                    R"(confirm and comment"}})"));

    // The same token and request were answered with 200 above, so the 401 that follows comes from
    // dropping the grant alone.
    memory::drop_knowledge_grant(handle);
    auto revoked = post(auth() + kJson, kSearch);
    EXPECT_EQ(revoked.status, 401u);
    EXPECT_EQ(revoked.body, "Invalid or revoked knowledge token");
}

} // namespace
