#pragma once
// Start-up composition: opens the home and builds the Hub with every subsystem's state.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "store/hub.hpp"

namespace vindo {

// Creates the home folder, builds the sandbox, opens and migrates hub.db, loads the vault,
// repairs what a previous run left unfinished and builds the Hub. `web` is the folder the web
// interface is served from (empty for none), which agents may read but not change.
Result<std::shared_ptr<Hub>> open_hub(const std::string& home, ChildEnvironment child_env,
    const std::vector<std::string>& protect, const std::string& web = {});

// Builds the Hub from what open_hub prepared; cannot fail.
std::shared_ptr<Hub> new_hub(std::shared_ptr<Db> db, Vault vault, std::string home, Sandbox sandbox,
    ChildEnvironment child_env, std::set<std::string> held);

} // namespace vindo
