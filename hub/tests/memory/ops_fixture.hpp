/*
 * Lets a test send an operation to a hub in its own process and wait for the answer. Each call
 * runs as a coroutine through the dispatcher and comes back as JSON, or as a "code: message"
 * string when the test expects a refusal. The remaining helpers read and write the same hub
 * directly, so a test can set up state and compare an operation's answer with what was stored.
 */
#pragma once
// A real hub behind the client API's dispatcher, for the "memory." operations: calls go through
// dispatch_operation exactly as a WebSocket request does, with the engine's provider client
// attached for the length of each call.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "api/dispatcher.hpp"
#include "engine/provider.hpp"
#include "engine/registry.hpp"
#include "engine/retry.hpp"
#include "memory/note.hpp"
#include "server/client_connection.hpp"
#include "server/sessions.hpp"
#include "store/connections.hpp"
#include "store/hub.hpp"
#include "store/vault.hpp"
#include "support/run_coro.hpp"
#include "support/test_hub.hpp"

namespace vindo::memory::test_support {

// The arguments are taken by value so that they live in the coroutine's frame across its
// suspensions. If no client can be made, the call ends with that error and nothing is dispatched.
inline awaitable<Result<ordered_json>> dispatch_with_client(std::shared_ptr<server::ServerState> state,
    std::shared_ptr<server::ClientConnection> connection, std::string op, json request)
{
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = engine::new_provider_client(ex);
    if (!client)
        co_return fail(client.error());
    state->hub->engine->client = std::move(*client);
    auto running = server::dispatch_operation(state, std::move(connection), std::move(op), std::move(request));
    auto result = co_await std::move(running);
    // The client's sockets belong to this call's runtime.
    state->hub->engine->client.reset();
    co_return result;
}

class MemoryOpsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The retry policy is shared by the whole process, so it is saved here and put back in
        // TearDown; otherwise it would carry over into later tests.
        saved_policy = engine::retry_policy();
        engine::set_retry_policy(engine::RetryPolicy { 10, 0, true });
    }
    void TearDown() override { engine::set_retry_policy(saved_policy); }

    Result<ordered_json> call(const std::string& op, json request = json::object())
    {
        return test::run_coro(dispatch_with_client(state, connection, op, std::move(request)));
    }
    // The result of a call that must succeed.
    json ok(const std::string& op, json request = json::object())
    {
        auto r = call(op, std::move(request));
        EXPECT_TRUE(r) << op << ": " << r.error().code << ": " << r.error().message;
        // Printing and parsing again turns the ordered JSON into plain json, whose objects compare
        // equal whatever the order of their keys. A failed call gives null, so callers check
        // is_object() before going deeper.
        return r ? json::parse(r->dump()) : json(nullptr);
    }
    std::string error_of(const std::string& op, json request = json::object())
    {
        // Gives "ok" when the call succeeds, so an unexpected success shows up as a plain
        // mismatch.
        auto r = call(op, std::move(request));
        return r ? std::string("ok") : r.error().code + ": " + r.error().message;
    }

    // A note saved by the owner; its id.
    std::int64_t save(const std::string& kind, const std::string& topic, const std::string& text, json extra = {})
    {
        json args = { { "kind", kind }, { "topic", topic }, { "text", text } };
        // The default for `extra` is a null json, which update() would reject. When given, its
        // keys are merged over the three above.
        if (extra.is_object())
            args.update(extra);
        json saved = ok("memory.save", args);
        return saved.is_object() ? saved["note"]["id"].get<std::int64_t>() : 0;
    }

    MemoryNote stored(std::int64_t id)
    {
        auto note = with_reader(th.db(), [&](DbConn& c) { return load_memory_note(c, id); });
        EXPECT_TRUE(note) << "note #" << id;
        return note ? *note : MemoryNote {};
    }

    std::int64_t count(const std::string& sql)
    {
        auto n = with_reader(th.db(), [&](DbConn& c) -> Result<std::int64_t> {
            TRY_ASSIGN(Statement st, c.prepare(sql));
            TRY(st.step_row());
            return st.int64(0);
        });
        EXPECT_TRUE(n) << sql;
        return n ? *n : -1;
    }

    // A connection to `base_url` with a key; its id.
    std::string connection_to(const std::string& base_url, json options = json::object())
    {
        auto c = save_connection(th.hub(),
            json { { "name", "Scripted" }, { "api", "responses" }, { "baseUrl", base_url }, { "model", "big-model" },
                { "options", options } });
        EXPECT_TRUE(c) << (c ? "" : c.error().message);
        // An empty id tells the caller that no connection was saved, and no key is stored for it.
        if (!c)
            return {};
        EXPECT_TRUE(set_vault_key(th.hub().vault, c->id, "sk-discussion"));
        return c->id;
    }

    // Members are initialised in the order they are declared and `state` is built from `th`, so
    // the hub must come first. GoogleTest makes a new fixture for each test, hence a new hub as
    // well.
    test::TestHub th;
    std::shared_ptr<server::ServerState> state = server::build_server_state(th.shared(), "/nonexistent", 4711);
    std::shared_ptr<server::ClientConnection> connection = std::make_shared<server::ClientConnection>();
    engine::RetryPolicy saved_policy;
};

} // namespace vindo::memory::test_support
