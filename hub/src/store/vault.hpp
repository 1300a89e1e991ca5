#pragma once
// The vault of secrets: vault.json in the home folder, a JSON object of strings, private to its
// owner, held in memory as a sorted map and rewritten whole (atomically) on every change.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/async.hpp"
#include "util/error.hpp"

namespace vindo {

// A file by what it is rather than by a name: its device and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The versions of vault.json that saves replaced and that another name still reaches (a hard
// link of a backup made with `cp -al`, or one made in a folder the hub serves). They keep their
// bytes, which the backup owns, and are known by the identity they had as the vault, recorded
// before the rename that replaced them, so that nothing serves them. Its own mutex, which is never
// held while a file is written: the web server asks it on every answer.
struct ReplacedVaultFiles {
    std::mutex mutex;
    std::set<FileIdentity> files;
};

bool is_replaced_vault_file(ReplacedVaultFiles& replaced, FileIdentity file);

// Whether a file of this mode (st_mode) and content is one the hub would take for its vault:
// private to its owner and a JSON object of strings. Every version of vault.json that a hub ever
// loaded or wrote is one, so this needs no memory of the versions: it holds after a restart, for
// versions an earlier build replaced, and for copies made while the hub was down.
bool is_vault_shaped(unsigned mode, std::string_view content);

struct Vault {
    std::string path; // <home>/vault.json
    std::map<std::string, std::string> entries;
    // Shared for the life of the hub; every save adds the version it replaces.
    std::shared_ptr<ReplacedVaultFiles> replaced = std::make_shared<ReplacedVaultFiles>();
};

// The vault as the Hub holds it: every operation takes the mutex for its whole duration,
// including the file write and its syncs, so it is a lock held across waits: never taken on a lane.
struct SharedVault {
    WaitMutex mutex;
    Vault vault;
    // Moves with every change of `vault`, so what is built from its values can tell it is stale.
    std::uint64_t generation = 0;
};

Result<Vault> load_vault(const std::string& home);
// Writes the whole vault to vault.json.tmp (created fresh, 0600, never through a link), syncs,
// renames it over vault.json and syncs the folder. The replaced version is left as it is and
// added to `vault.replaced` while another name reaches it.
Result<void> save_vault(const Vault& vault);

std::optional<std::string> get_vault_value(SharedVault& v, const std::string& key);
std::uint64_t vault_generation(SharedVault& v);
bool has_vault_value(SharedVault& v, const std::string& key);
// A failed save leaves the in-memory vault as it was.
Result<void> set_vault_value(SharedVault& v, const std::string& key, const std::string& value);
Result<void> set_vault_key(SharedVault& v, const std::string& connection_id, const std::string& key);
// The check `set_vault_key` makes of a key before storing it.
Result<void> check_vault_key(const std::string& key);
Result<void> remove_vault_value(SharedVault& v, const std::string& key);

} // namespace vindo
