#pragma once
// Projects (the owner's workspace folders) and settings (one JSON value per key).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo {

struct Db;
struct Hub;

struct Project {
    std::string id;
    std::string name;
    std::string path; // canonical absolute folder path
    std::int64_t created_at = 0;
};

// Adding a folder already known returns that project unchanged.
Result<Project> create_project(Hub& hub, const std::string& path, const std::optional<std::string>& name);
Result<void> delete_project(Hub& hub, const std::string& id);
// Every failure reads as ("not_found", "That project no longer exists").
Result<Project> get_project(Hub& hub, const std::string& id);
// By name, ignoring ASCII case.
Result<std::vector<Project>> list_projects(Hub& hub);
json project_to_json(const Project& project);

Result<void> put_setting(Hub& hub, const std::string& key, const json& value);
// None when the key was never written or holds text that is not JSON.
Result<std::optional<json>> get_setting(Hub& hub, const std::string& key);
Result<std::optional<json>> get_setting(Db& db, const std::string& key);

} // namespace vindo
