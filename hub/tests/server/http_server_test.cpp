// The HTTP front door against a real server on 127.0.0.1: guards, sign-in, sessions, static files.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "server/http_types.hpp"
#include "server/static_files.hpp"
#include "server_fixture.hpp"
#include "util/util.hpp"

using namespace vindo;
using namespace vindo::test;

namespace {

// The full body expected when a sign-in code is refused; the login and cache tests compare against
// it byte for byte.
const char* kExpiredPage
    = "<!doctype html><meta charset=utf-8><title>Vindo Hub</title><p>This sign-in link has expired "
      "or was already used. Open Vindo Hub from its app to sign in again.</p>";

const char* kSecurityHeaders[] = { "content-security-policy", "x-content-type-options", "referrer-policy",
    "x-frame-options", "cross-origin-opener-policy", "cross-origin-resource-policy" };

// Used on pages, redirects, 304 answers and refusals alike, because these headers must not depend
// on how a request ends.
void expect_security_headers(const RawResponse& r, std::uint16_t port)
{
    // Checks presence first, so a missing header is reported by name before the values are
    // compared.
    for (auto name : kSecurityHeaders)
        EXPECT_TRUE(r.has(name)) << name;
    auto p = std::to_string(port);
    // The policy contains the server's port: the page may be opened under either loopback name,
    // and connect-src lists the WebSocket address for both.
    EXPECT_EQ(r.header("content-security-policy"),
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; "
        "connect-src 'self' ws://127.0.0.1:"
            + p + " ws://localhost:" + p
            + "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("cross-origin-opener-policy"), "same-origin");
    EXPECT_EQ(r.header("cross-origin-resource-policy"), "same-origin");
}

// GoogleTest builds a new fixture for each test, so files, login codes, sessions and clock offsets
// never carry over from one test to the next.
class FrontDoor : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(server.web() / "index.html", "<p>hello</p>");
        write_file(server.web() / "assets" / "app.js", "console.log(1)");
        // Differs from app.js only in case, so the web folder must be on a case-sensitive file
        // system.
        write_file(server.web() / "assets" / "APP.JS", "x");
        write_file(server.web() / "favicon.ico", "ico");
        // This name and sub/js below have no dot; StaticFiles checks which content type each of
        // them gets.
        write_file(server.web() / "html", "top-level html");
        write_file(server.web() / "sub" / "js", "nested js");
        write_file(server.web() / ".git" / "x", "secret");
        // Shares its name with the sign-in route, to show when the route answers and when the file
        // does.
        write_file(server.web() / "login", "a file named login");
    }
    // The extra text is placed in the head as it is, so each header in it must end with its own
    // "\r\n".
    RawResponse get(const std::string& target, const std::string& extra = "")
    {
        return raw_request(server.port(), get_request(target, server.host(), extra));
    }
    TestServer server;
};

TEST_F(FrontDoor, LoginCodeGivesSessionCookieOnce)
{
    auto code = server::new_login_code(server.state().session_store);
    ASSERT_EQ(code.size(), 64u);
    auto r = get("/login?code=" + code);
    EXPECT_EQ(r.status, 303u);
    EXPECT_EQ(r.header("location"), "/");
    auto cookie = r.header("set-cookie");
    // 18 is the length of "vindo_hub_session=". The size is asserted first because substr throws
    // when its start lies past the end.
    ASSERT_GE(cookie.size(), 18u + 64u);
    auto token = cookie.substr(18, 64);
    // Max-Age is 30 days: 30 * 86400 = 2592000 seconds.
    EXPECT_EQ(cookie, "vindo_hub_session=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000");
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    expect_security_headers(r, server.port());

    // The table keeps only a hash of the token.
    {
        // The server works with the same rows, so they are read under the mutex. The block ends
        // before the next request, so a handler never waits on a lock held here.
        std::lock_guard lock(server.sessions.mutex);
        ASSERT_EQ(server.sessions.rows.size(), 1u);
        EXPECT_EQ(server.sessions.rows.begin()->first, sha256_hex(token));
    }

    auto again = get("/login?code=" + code);
    EXPECT_EQ(again.status, 403u);
    EXPECT_EQ(again.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(again.body, kExpiredPage);
    // Pins the length of the expected text itself, so an edit to the literal does not go
    // unnoticed.
    EXPECT_EQ(std::string(kExpiredPage).size(), 162u);
}

TEST_F(FrontDoor, ExpiredOrMissingCodesAreRefused)
{
    auto code = server::new_login_code(server.state().session_store);
    // A code lives for two minutes: at 120'000 ms it is already refused, while 119'999 ms, tried
    // further down, is still accepted.
    server.clock.mono_offset_ms += 120'000;
    EXPECT_EQ(get("/login?code=" + code).status, 403u);
    // The code is gone afterwards, even once the clock no longer matters.
    server.clock.mono_offset_ms -= 120'000;
    // Turning the clock back does not revive the code, because the refused attempt used it up.
    EXPECT_EQ(get("/login?code=" + code).status, 403u);

    auto fresh = server::new_login_code(server.state().session_store);
    server.clock.mono_offset_ms += 119'999;
    EXPECT_EQ(get("/login?code=" + fresh).status, 303u);

    EXPECT_EQ(get("/login").status, 403u);
    EXPECT_EQ(get("/login?code=").status, 403u);

    auto first = server::new_login_code(server.state().session_store);
    auto second = server::new_login_code(server.state().session_store);
    // Unknown parameters are ignored, and the first of two code parameters is the one that counts.
    EXPECT_EQ(get("/login?x=1&code=" + first + "&code=" + second).status, 303u);
    EXPECT_EQ(get("/login?code=" + second).status, 303u); // the second code was not used
}

TEST_F(FrontDoor, HostGuard)
{
    auto p = std::to_string(server.port());
    // The host must match exactly: upper case, a missing port, a neighbouring port and an empty
    // value are all refused.
    for (std::string host : std::vector<std::string> {
             "LOCALHOST:" + p, "127.0.0.1", "localhost:" + std::to_string(server.port() + 1), "" }) {
        auto r = raw_request(server.port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, 421u) << host;
        EXPECT_EQ(r.body, "Unknown host");
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        expect_security_headers(r, server.port());
    }
    // The other loopback name is accepted too, as long as it carries the right port.
    auto ok = raw_request(server.port(), get_request("/", "localhost:" + p));
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, "<p>hello</p>");
}

TEST_F(FrontDoor, OriginGuard)
{
    auto r = get("/", "Origin: http://evil.example\r\n");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, "Cross-origin requests are not allowed");
    expect_security_headers(r, server.port());
    EXPECT_EQ(get("/", "Origin: " + server.origin() + "\r\n").status, 200u);
    EXPECT_EQ(get("/", "Origin: http://localhost:" + std::to_string(server.port()) + "\r\n").status, 200u);

    auto ws = get("/ws", "Origin: http://evil.example\r\n");
    EXPECT_EQ(ws.body, "Cross-origin requests are not allowed");
    // Pages can be fetched without an Origin header, but /ws insists on one. The three answers
    // show the order of its checks: a foreign origin, then a missing one, then the session.
    auto no_origin = get("/ws");
    EXPECT_EQ(no_origin.status, 403u);
    EXPECT_EQ(no_origin.body, "Missing origin");
    auto signed_out = get("/ws", "Origin: " + server.origin() + "\r\n");
    EXPECT_EQ(signed_out.status, 401u);
    EXPECT_EQ(signed_out.body, "Signed out");
}

TEST_F(FrontDoor, SessionRouteAndSignOutEverywhere)
{
    auto token = server.sign_in();
    // The unrelated cookie in front shows that the session is looked up by name among several.
    auto cookie = "Cookie: theme=dark; vindo_hub_session=" + token + "\r\n";
    auto live = get("/session", cookie);
    EXPECT_EQ(live.status, 204u);
    EXPECT_EQ(live.body, "");
    EXPECT_EQ(get("/session").status, 401u);
    // The space before "=" makes this a different name; it is not trimmed away.
    EXPECT_EQ(get("/session", "Cookie: vindo_hub_session =" + token + "\r\n").status, 401u);

    // The table's delete is made to fail. The caller gets the error, but the session must end all
    // the same, so signing out cannot depend on the stored row being gone.
    server.sessions.fail_delete = true;
    auto out = server::sign_out_everywhere(server.state());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "internal");
    auto after = get("/session", cookie);
    EXPECT_EQ(after.status, 401u);
    EXPECT_EQ(after.body, "Signed out");
    expect_security_headers(after, server.port());

    // A new sign-in after the sign-out works.
    auto fresh = server.sign_in();
    EXPECT_EQ(get("/session", "Cookie: vindo_hub_session=" + fresh + "\r\n").status, 204u);
}

TEST_F(FrontDoor, StaticFiles)
{
    // Covers an empty segment, a hidden folder, percent-encoded dots, folders with and without a
    // slash, a missing file, a step to the parent and a non-ASCII name. /assets/../index.html
    // would lead to an existing file, so its 404 shows that ".." is refused rather than resolved.
    for (std::string path : { "/a//b", "/.git/x", "/%2e%2e/x", "/assets/", "/assets", "/missing.html",
             "/assets/../index.html", "/caf\xc3\xa9" }) {
        auto r = get(path);
        EXPECT_EQ(r.status, 404u) << path;
        EXPECT_EQ(r.body, "Not found") << path;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    // "//" gives the index page, although an empty segment further into a path gives 404.
    for (std::string root : { "/", "//", "/index.html" }) {
        auto r = get(root);
        EXPECT_EQ(r.status, 200u) << root;
        EXPECT_EQ(r.body, "<p>hello</p>");
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    }
    auto js = get("/assets/app.js");
    EXPECT_EQ(js.status, 200u);
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
    // no-cache lets a browser keep the file but makes it ask again before each use; the tag turns
    // that question into a short 304.
    EXPECT_EQ(js.header("cache-control"), "no-cache");
    auto tag = js.header("etag");
    ASSERT_FALSE(tag.empty());
    expect_security_headers(js, server.port());

    auto cached = get("/assets/app.js", "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(cached.status, 304u);
    EXPECT_EQ(cached.body, "");
    EXPECT_EQ(cached.header("etag"), tag);
    // The header is compared as plain text with the tag, so neither a W/ prefix nor * counts as a
    // match and the file is sent in full.
    EXPECT_EQ(get("/assets/app.js", "If-None-Match: W/" + tag + "\r\n").status, 200u);
    EXPECT_EQ(get("/assets/app.js", "If-None-Match: *\r\n").status, 200u);

    // The new text is one byte longer, so the versions differ in size even if both writes fall on
    // the same timestamp.
    write_file(server.web() / "assets" / "app.js", "console.log(22)");
    auto changed = get("/assets/app.js", "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(changed.status, 200u);
    EXPECT_NE(changed.header("etag"), tag);

    // Extensions are matched by case, so .JS is not taken for a script.
    EXPECT_EQ(get("/assets/APP.JS").header("content-type"), "application/octet-stream");
    EXPECT_EQ(get("/favicon.ico").header("content-type"), "image/x-icon");
    // A name without a dot at the top level is treated like an extension, while the same kind of
    // name inside a folder gets the general binary type.
    EXPECT_EQ(get("/html").header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(get("/sub/js").header("content-type"), "application/octet-stream");
}

TEST_F(FrontDoor, MethodsAndHead)
{
    auto head
        = raw_request(server.port(), "HEAD / HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200u);
    // The length of "<p>hello</p>", which is 12 bytes, is announced although no body follows.
    EXPECT_EQ(head.header("content-length"), "12");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
    // HEAD looks /login up as a file.
    auto head_login = raw_request(
        server.port(), "HEAD /login HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n");
    // The file named login is found. A GET without a code would reach the route and get 403
    // instead.
    EXPECT_EQ(head_login.status, 200u);

    // The target exists, so the 405 is about the method and not the path.
    for (std::string method : { "PUT", "DELETE", "POST" }) {
        auto r = raw_request(server.port(),
            method + " /index.html HTTP/1.1\r\nHost: " + server.host()
                + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, 405u) << method;
        EXPECT_EQ(r.body, "Method not allowed");
    }
}

TEST_F(FrontDoor, KeepAliveServesRequestsInOrder)
{
    int fd = connect_local(server.port());
    ASSERT_GE(fd, 0);
    // Both requests go out in one write, before any answer is read. The second asks for a close,
    // which is what ends read_until_close.
    std::string two = "GET /index.html HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n"
        + "GET /missing HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n";
    send_all(fd, two);
    auto text = read_until_close(fd);
    ::close(fd);
    auto first = text.find("HTTP/1.1 200");
    auto second = text.find("HTTP/1.1 404");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST_F(FrontDoor, KnowledgeRouteChecks)
{
    // The content length is computed from the body, so the headers argument must not contain one.
    auto post = [&](const std::string& headers, const std::string& body = "{}") {
        return raw_request(server.port(),
            "POST /knowledge HTTP/1.1\r\nHost: " + server.host() + "\r\n" + headers
                + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
    const std::string json = "Content-Type: application/json\r\n";
    // The cases follow the order of the checks. Signs of a browser (Origin, even the server's own,
    // Cookie or Sec-Fetch-Site) give 403 before the token is looked at: the third case has no
    // token and still gets 403, not 401. Next comes the form of the token, where a lower-case
    // "bearer" counts as missing, and last its validity.
    struct Case {
        std::string headers;
        unsigned status;
        std::string body;
    } cases[] = {
        { "Origin: " + server.origin() + "\r\nAuthorization: Bearer x\r\n" + json, 403,
            "Knowledge tokens are for local agent processes only" },
        { "Cookie: a=b\r\nAuthorization: Bearer x\r\n" + json, 403,
            "Knowledge tokens are for local agent processes only" },
        { "Sec-Fetch-Site: none\r\n" + json, 403, "Knowledge tokens are for local agent processes only" },
        { json, 401, "Missing knowledge token" },
        { "Authorization: bearer abc\r\n" + json, 401, "Missing knowledge token" },
        { "Authorization: Bearer abc\r\n" + json, 401, "Invalid or revoked knowledge token" },
        // The HTTP layer trims trailing white space: "Bearer " arrives as "Bearer".
        { "Authorization: Bearer \r\n" + json, 401, "Missing knowledge token" },
    };
    for (const auto& c : cases) {
        auto r = post(c.headers);
        EXPECT_EQ(r.status, c.status) << c.headers;
        EXPECT_EQ(r.body, c.body) << c.headers;
        expect_security_headers(r, server.port());
    }
    // The path exists for POST only; a GET is refused by method, not answered as a missing file.
    auto get_knowledge = get("/knowledge");
    EXPECT_EQ(get_knowledge.status, 405u);
    // The Host guard comes first.
    auto foreign = raw_request(server.port(),
        "POST /knowledge HTTP/1.1\r\nHost: example.com\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // This request also lacks a token and a content type, yet the host decides the answer.
    EXPECT_EQ(foreign.status, 421u);
}

TEST_F(FrontDoor, CurlSignsInAndFetches)
{
    auto base = "http://127.0.0.1:" + std::to_string(server.port());
    // The cookie jar carries the session from one curl process to the next: -c writes it and -b
    // reads it.
    auto jar = (server.web() / "jar.txt").string();
    auto code = server::new_login_code(server.state().session_store);
    auto login
        = run_command("curl -s -o /dev/null -w '%{http_code}' -c '" + jar + "' '" + base + "/login?code=" + code + "'");
    // curl does not follow redirects unless told to, so the 303 itself is seen.
    EXPECT_EQ(login, "303");
    auto session = run_command("curl -s -o /dev/null -w '%{http_code}' -b '" + jar + "' '" + base + "/session'");
    EXPECT_EQ(session, "204");
    auto index = run_command("curl -s '" + base + "/'");
    EXPECT_EQ(index, "<p>hello</p>");
    // -D - prints the head to standard output while the body is thrown away.
    auto headers = run_command("curl -s -D - -o /dev/null '" + base + "/assets/app.js'");
    EXPECT_NE(headers.find("etag: \""), std::string::npos) << headers;
    auto foreign = run_command("curl -s -w ' %{http_code}' -H 'Origin: https://example.org' '" + base + "/'");
    EXPECT_EQ(foreign, "Cross-origin requests are not allowed 403");
}

// Splits the answers to pipelined requests; `heads` marks the answers to HEAD (no body follows).
std::vector<std::string> split_answers(const std::string& text, const std::vector<bool>& heads)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (bool head : heads) {
        auto end = text.find("\r\n\r\n", pos);
        // Text that is cut short gives fewer answers than expected, so callers check the count
        // before they index.
        if (end == std::string::npos)
            break;
        // Moves past the blank line, so the head includes it and the body starts at end.
        end += 4;
        auto parsed = parse_response(text.substr(pos, end - pos), true);
        std::size_t length = 0;
        // An answer to HEAD announces the length of a body that is not sent; adding it would
        // swallow the start of the next answer. Without a content-length the body counts as empty,
        // so other ways of framing a body are not understood.
        if (!head && parsed.has("content-length"))
            length = std::stoul(parsed.header("content-length"));
        out.push_back(text.substr(pos, end + length - pos));
        pos = end + length;
    }
    return out;
}

// Sends all requests in one go over one connection and returns everything that comes back. The
// last request must ask for a close, or the read would wait until the server drops the idle
// connection.
std::string keep_alive_answers(std::uint16_t port, const std::vector<std::string>& requests)
{
    int fd = connect_local(port);
    std::string all;
    for (const auto& r : requests)
        all += r;
    send_all(fd, all);
    auto text = read_until_close(fd);
    ::close(fd);
    return text;
}

// Files kept in memory answer byte for byte as a fresh read does, behind the same guards, and a
// changed or removed file is never answered from memory.
TEST(StaticCache, KeptFilesAnswerLikeFreshReads)
{
    // With no settling time, a file written a moment ago may be kept at once;
    // FreshlyChangedFilesAreNotKept covers the default.
    TestServer server(
        nullptr, [](server::ServerState& state) { state.static_cache->settle = std::chrono::milliseconds(0); });
    write_file(server.web() / "app.js", "console.log('kept')");
    write_file(server.web() / "login", "a file named login");
    auto host = server.host();
    // The conditional request below needs the current tag, so it is fetched first.
    auto tag = raw_request(server.port(), get_request("/app.js", host)).header("etag");
    ASSERT_FALSE(tag.empty());
    // Adds no Connection header, so the connection stays open; the request named last is the one
    // that closes it.
    auto get = [&](const std::string& target, const std::string& extra = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
    };
    const std::string last = get("/missing", "Connection: close\r\n");
    std::vector<std::string> requests = { get("/app.js"), get("/app.js"),
        "HEAD /app.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n", get("/app.js", "If-None-Match: " + tag + "\r\n"),
        get("/app.js", "Origin: http://evil.example\r\n"), "GET /app.js HTTP/1.1\r\nHost: evil.example\r\n\r\n",
        get("/app.js", "If-None-Match: \"other\"\r\n"), last };
    // Lines up with the requests by index; the HEAD request is at index 2.
    std::vector<bool> heads = { false, false, true, false, false, false, false, false };
    auto answers = split_answers(keep_alive_answers(server.port(), requests), heads);
    ASSERT_EQ(answers.size(), heads.size());
    // Shows that the file really is kept; otherwise equal answers would say nothing about the
    // cache. The key is the path without its leading slash.
    ASSERT_NE(server.state().static_cache->find("app.js"), nullptr);
    EXPECT_EQ(answers[0], answers[1]);
    // A tag that does not match gets the same full answer as a request without one.
    EXPECT_EQ(answers[6], answers[0]);
    auto full = parse_response(answers[0]);
    EXPECT_EQ(full.status, 200u);
    EXPECT_EQ(full.body, "console.log('kept')");
    EXPECT_EQ(full.header("etag"), tag);
    expect_security_headers(full, server.port());
    // The answer to HEAD must equal the head of the GET answer, up to and including the blank line
    // of four bytes.
    EXPECT_EQ(answers[2], answers[0].substr(0, answers[0].find("\r\n\r\n") + 4));
    auto not_modified = parse_response(answers[3]);
    EXPECT_EQ(not_modified.status, 304u);
    EXPECT_EQ(not_modified.header("etag"), tag);
    EXPECT_EQ(not_modified.body, "");
    expect_security_headers(not_modified, server.port());
    // The file is already in memory here, so the Origin and Host checks must run before a kept
    // file is used.
    EXPECT_EQ(parse_response(answers[4]).status, 403u);
    EXPECT_EQ(parse_response(answers[5]).status, 421u);
    EXPECT_EQ(parse_response(answers[7]).status, 404u);

    // A kept file named like a route of its own never stands in for the route.
    keep_alive_answers(server.port(), { "HEAD /login HTTP/1.1\r\nHost: " + host + "\r\n\r\n", last });
    // The HEAD request put the file named login into the cache, so the GET below could be answered
    // wrongly from there; it must still reach the route and get the expired page.
    ASSERT_NE(server.state().static_cache->find("login"), nullptr);
    auto login = split_answers(keep_alive_answers(server.port(), { get("/login?code=nope"), last }), { false, false });
    ASSERT_EQ(login.size(), 2u);
    EXPECT_EQ(parse_response(login[0]).body, kExpiredPage);

    // The file changes on disk while the old copy is in memory; the next answer must have the new
    // text and a new tag.
    write_file(server.web() / "app.js", "console.log('changed')");
    auto changed = split_answers(keep_alive_answers(server.port(), { get("/app.js"), last }), { false, false });
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(parse_response(changed[0]).body, "console.log('changed')");
    EXPECT_NE(parse_response(changed[0]).header("etag"), tag);

    std::filesystem::remove(server.web() / "app.js");
    auto removed = split_answers(keep_alive_answers(server.port(), { get("/app.js"), last }), { false, false });
    ASSERT_EQ(removed.size(), 2u);
    // The copy in memory does not outlive the file on disk.
    EXPECT_EQ(parse_response(removed[0]).status, 404u);
}

// A file that has just changed is served but not kept: another change within the file system's
// timestamp granularity could leave its stamp unchanged.
TEST(StaticCache, FreshlyChangedFilesAreNotKept)
{
    TestServer server;
    write_file(server.web() / "app.js", "console.log(1)");
    auto host = server.host();
    // Two pipelined requests in one string; the second closes the connection, as
    // keep_alive_answers needs.
    std::string request = "GET /app.js HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET /x HTTP/1.1\r\nHost: " + host
        + "\r\nConnection: close\r\n\r\n";
    auto answers = split_answers(keep_alive_answers(server.port(), { request }), { false, false });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(parse_response(answers[0]).body, "console.log(1)");
    // Served correctly, yet absent from the cache, because the file was written only moments
    // before the request.
    EXPECT_EQ(server.state().static_cache->find("app.js"), nullptr);
}

TEST(StaticPaths, ContentTypesAndTags)
{
    EXPECT_EQ(server::content_type_for("a/b.mjs"), "text/javascript; charset=utf-8");
    EXPECT_EQ(server::content_type_for("style.css"), "text/css; charset=utf-8");
    EXPECT_EQ(server::content_type_for("x.json"), "application/json");
    EXPECT_EQ(server::content_type_for("x.svg"), "image/svg+xml");
    EXPECT_EQ(server::content_type_for("x.png"), "image/png");
    EXPECT_EQ(server::content_type_for("f.woff2"), "font/woff2");
    EXPECT_EQ(server::content_type_for("r.txt"), "text/plain; charset=utf-8");
    // An extension that is not known falls back to the general binary type.
    EXPECT_EQ(server::content_type_for("img.webp"), "application/octet-stream");
    // Both numbers are written in lower-case hex without leading zeros, joined by a dash and put
    // in quotes: 255 becomes ff.
    EXPECT_EQ(server::entity_tag(0x1f, 0x0), "\"1f-0\"");
    EXPECT_EQ(server::entity_tag(255, 0x17a0b0c0d0e0f00), "\"ff-17a0b0c0d0e0f00\"");
    // The type must start exactly with the lower-case text: other case or a leading space is
    // refused, parameters after a semicolon are allowed, and a missing header does not count as
    // JSON.
    EXPECT_FALSE(server::is_json_content_type(std::string("Application/json")));
    EXPECT_FALSE(server::is_json_content_type(std::string(" application/json")));
    EXPECT_TRUE(server::is_json_content_type(std::string("application/json; charset=utf-8")));
    EXPECT_FALSE(server::is_json_content_type(std::nullopt));
}

} // namespace
