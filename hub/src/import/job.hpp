#pragma once
// One import run, and the import's reading of what earlier runs brought over. The job brings
// the chosen connections over first, then the chosen chats, each main chat followed by its
// sub-agents, and returns what became of every requested item.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "import/catalog.hpp"
#include "import/write.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::import {

struct ImportConnectionRequest {
    std::string id;
    std::string address;
    std::string name;
    bool reasoning = true;
};

struct ImportProgressTracker {
    Hub* hub = nullptr;
    std::string run_id;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::chrono::steady_clock::time_point last_published;
};

struct ImportJobInput {
    std::string run_id;
    std::string root;
    std::vector<std::string> chats;
    std::vector<ImportConnectionRequest> connections;
    bool add_projects = true;
    CancelFlag cancel;
};

Result<json> run_import_job(Hub& hub, const ImportJobInput& input);

// Companion session id -> hub chat id of chats an earlier import finished.
Result<std::map<std::string, std::string>> imported_chat_index(Hub& hub);
// Companion connection id -> hub connection id.
Result<std::map<std::string, std::string>> imported_connection_index(Hub& hub);
std::string subagent_task_name(const CompanionSession& session);

// Defined with the import's control: publishes "import.progress" at most every 150 ms unless forced.
void publish_import_progress(
    ImportProgressTracker& tracker, const std::string& title, std::uint64_t item_bytes, bool force, double fraction);

// "import.scan" after the root is resolved; a set `cancel` ends it with code "cancelled".
Result<json> scan_import_source(Hub& hub, const std::string& root, const CancelFlag& cancel = {});

} // namespace vindo::import
