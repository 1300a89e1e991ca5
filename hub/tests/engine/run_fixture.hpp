#pragma once
// A real hub with a running runtime attached to its engine, chats with a connection, a scripted
// turn, and a bus subscriber that collects events.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/registry.hpp"
#include "store/events.hpp"
#include "store/rows.hpp"
#include "support/test_hub.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace vindo::test {

// Waits until `cond` holds, at most `limit`; true when it did.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A turn that records how it was started, delivers queued input at its safe points like the real
// turn, and holds until released or stopped when `hold` is set.
struct ScriptedTurn {
    std::mutex mutex;
    std::vector<RunStartKind> starts;
    bool hold = false;
    std::shared_ptr<Notify> gate = std::make_shared<Notify>();
    std::atomic<int> holding { 0 };
    Result<TurnOutcome> outcome = TurnOutcome {};

    std::vector<RunStartKind> started()
    {
        std::lock_guard lock(mutex);
        return starts;
    }
};

class RunFixture {
public:
    // `provider_base`: empty for the scripted turn; otherwise turns are real and the fixture's
    // connection points there.
    explicit RunFixture(const std::string& provider_base = "");
    ~RunFixture();

    Hub& hub() { return t.hub(); }
    std::shared_ptr<Hub> shared_hub() { return t.shared(); }
    std::shared_ptr<Engine> engine() { return t.hub().engine; }
    // A chat bound to a connection to an address nobody listens on.
    std::string make_connected_chat(const std::string& title = "");
    std::string status_of(const std::string& chat_id);
    std::vector<Row> rows_of(const std::string& chat_id);
    // Generous: a turn of many steps takes a while with sanitizers on a loaded machine.
    bool idle_engine()
    {
        return eventually([&] { return !has_running_chats(*engine()); }, std::chrono::seconds(60));
    }

    // Events collected since the start (name, full JSON).
    std::vector<json> events();
    std::vector<json> events_named(const std::string& name);

    TestHub t;
    std::shared_ptr<ScriptedTurn> script = std::make_shared<ScriptedTurn>();
    std::string connection_id;

private:
    void collect();
    std::unique_ptr<Runtime> rt_;
    std::unique_ptr<EventReceiver> receiver_;
    std::mutex events_mutex_;
    std::vector<json> events_;
    std::atomic<bool> done_ { false };
    std::thread collector_;
};

} // namespace vindo::test
