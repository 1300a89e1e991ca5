#pragma once
// A whole hub for the engine benchmarks: a fresh temporary home, the engine on a runtime of its
// own, and one connection to the benchmark's loopback provider. Torn down in the order the runtime
// needs: the provider client, the runtime, the hub, then the home.
// Header-only: the benchmark programs link the core, the shared support library does not.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <unistd.h>

#include "engine/provider.hpp"
#include "engine/registry.hpp"
#include "open_hub.hpp"
#include "store/chats.hpp"
#include "store/connections.hpp"
#include "store/hub.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace vindo::bench {

class BenchHub {
public:
    // `name` names the temporary home; `threads` the runtime's threads. `error` says why it failed.
    BenchHub(const std::string& name, const std::string& provider_base, unsigned threads)
        : home(std::filesystem::temp_directory_path() / ("vindo-bench-" + name + "-" + std::to_string(::getpid())))
    {
        auto opened = open_hub(home.string(), { { "HOME", home.string() } }, {});
        if (!opened) {
            error = opened.error().message;
            return;
        }
        hub = *opened;
        runtime = std::make_unique<Runtime>(threads, 2);
        runtime->start();
        attach_engine_runtime(*hub->engine, runtime->executor());
        hub->engine->client = *engine::new_provider_client(runtime->executor());
        auto connection = save_connection(
            *hub, json { { "name", "Bench" }, { "model", "bench-model" }, { "baseUrl", provider_base } });
        if (!connection) {
            error = connection.error().message;
            return;
        }
        connection_id = connection->id;
    }

    ~BenchHub()
    {
        if (hub)
            hub->engine->client.reset();
        runtime.reset();
        hub.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    BenchHub(const BenchHub&) = delete;
    BenchHub& operator=(const BenchHub&) = delete;

    bool ok() const { return error.empty(); }

    // A new chat's fields: an "edit" chat titled "bench" on the provider's connection.
    NewChat chat_fields() const
    {
        NewChat in;
        in.mode = "edit";
        in.title = "bench";
        in.connection_id = connection_id;
        return in;
    }

    std::filesystem::path home;
    std::shared_ptr<Hub> hub;
    std::unique_ptr<Runtime> runtime;
    std::string connection_id;
    std::string error;
};

} // namespace vindo::bench
