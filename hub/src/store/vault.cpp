#include "store/vault.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "util/json.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo {

namespace {

Result<void> sync_fd(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return fail(io_error(errno));
    }
    return {};
}

std::string serialize_entries(const std::map<std::string, std::string>& entries)
{
    json obj = json::object();
    for (const auto& [k, v] : entries)
        obj[k] = v;
    return dump_json(obj);
}

void note_replaced(ReplacedVaultFiles* replaced, FileIdentity file, bool add)
{
    if (!replaced)
        return;
    std::lock_guard lock(replaced->mutex);
    if (add)
        replaced->files.insert(file);
    else
        replaced->files.erase(file);
}

Result<void> save_entries(
    const std::string& path, const std::map<std::string, std::string>& entries, ReplacedVaultFiles* replaced)
{
    const std::string tmp = path + ".tmp";
    // A leftover temporary file (or a link somebody planted under its name) is never reused.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return fail(io_error(errno));
    UniqueFd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        return fail(io_error(errno));
    auto cleanup_on_error = [&](ApiError e) -> Result<void> {
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (auto r = write_all(file.get(), serialize_entries(entries)); !r)
        return cleanup_on_error(r.error());
    if (auto r = sync_fd(file.get()); !r)
        return cleanup_on_error(r.error());
    // The version being replaced is known by its identity before it loses its name here: from the
    // rename on, a link elsewhere is its only name, and a check of vault.json by name no longer
    // finds it. Held open, so that its inode cannot be freed and reused in between.
    UniqueFd old_fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat old { };
    const bool had_old = old_fd.get() >= 0 && ::fstat(old_fd.get(), &old) == 0 && S_ISREG(old.st_mode);
    const FileIdentity old_file { static_cast<std::uint64_t>(old.st_dev), static_cast<std::uint64_t>(old.st_ino) };
    if (had_old)
        note_replaced(replaced, old_file, true);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return cleanup_on_error(io_error(errno));
    // Make the rename itself durable.
    std::string folder = std::filesystem::path(path).parent_path().string();
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return fail(io_error(errno));
    TRY(sync_fd(dir.get()));
    // A version that no other name reaches is gone once closed, and its inode number may come back
    // as any new file's, which must not be refused for it.
    struct stat after { };
    if (had_old && ::fstat(old_fd.get(), &after) == 0 && after.st_nlink == 0)
        note_replaced(replaced, old_file, false);
    return {};
}

// The parser's own message quotes the text near the fault, which here is a key: no error built
// from the file's content may reach a log or a status line.
Result<std::map<std::string, std::string>> parse_entries(const std::string& path, std::string_view content)
{
    auto doc = parse_json(content);
    if (!doc)
        return fail(json_error(path + " is not a valid JSON document"));
    if (!doc->is_object())
        return fail(json_error(path + " must hold a JSON object"));
    std::map<std::string, std::string> entries;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        if (!it.value().is_string())
            return fail(json_error(path + " holds a member that is not a string"));
        entries[it.key()] = it.value().get<std::string>();
    }
    return entries;
}

Result<void> store(SharedVault& v, const std::string& key, const std::string& value)
{
    std::lock_guard lock(v.mutex);
    auto next = v.vault.entries;
    next[key] = value;
    TRY(save_entries(v.vault.path, next, v.vault.replaced.get()));
    v.vault.entries = std::move(next);
    ++v.generation;
    return {};
}

} // namespace

Result<Vault> load_vault(const std::string& home)
{
    Vault vault;
    vault.path = (std::filesystem::path(home) / "vault.json").string();
    auto file = open_for_reading(vault.path);
    if (!file) {
        if (file.error() == io_error(ENOENT))
            return vault;
        return fail(file.error());
    }
    // The status comes from the opened descriptor, so it describes the file that is read.
    if ((file->mode & 0077) != 0)
        return fail("vault", vault.path + " is readable by others; fix its permissions (chmod 600)");
    if (!S_ISREG(file->mode))
        return fail(io_error(EINVAL));
    TRY_ASSIGN(std::string content, read_at_most(file->fd.get(), std::numeric_limits<std::size_t>::max() - 1));
    TRY_ASSIGN(vault.entries, parse_entries(vault.path, content));
    return vault;
}

Result<void> save_vault(const Vault& vault)
{
    return save_entries(vault.path, vault.entries, vault.replaced.get());
}

bool is_replaced_vault_file(ReplacedVaultFiles& replaced, FileIdentity file)
{
    std::lock_guard lock(replaced.mutex);
    return replaced.files.count(file) != 0;
}

bool is_vault_shaped(unsigned mode, std::string_view content)
{
    if ((mode & 0077) != 0)
        return false;
    // Only text that opens an object can be one: other private files are not parsed.
    auto first = content.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && content[first] == '{' && parse_entries({}, content).has_value();
}

std::optional<std::string> get_vault_value(SharedVault& v, const std::string& key)
{
    std::lock_guard lock(v.mutex);
    auto it = v.vault.entries.find(key);
    if (it == v.vault.entries.end())
        return std::nullopt;
    return it->second;
}

std::uint64_t vault_generation(SharedVault& v)
{
    std::lock_guard lock(v.mutex);
    return v.generation;
}

bool has_vault_value(SharedVault& v, const std::string& key)
{
    std::lock_guard lock(v.mutex);
    return v.vault.entries.count(key) != 0;
}

Result<void> set_vault_value(SharedVault& v, const std::string& key, const std::string& value)
{
    if (value.empty() || value.size() > 262144 || value.find('\0') != std::string::npos)
        return fail("invalid", "Those values are too large to keep");
    return store(v, key, value);
}

Result<void> check_vault_key(const std::string& key)
{
    std::string trimmed(trim_unicode_space(key));
    if (trimmed.empty() || trimmed.size() > 8192 || has_control_character(trimmed))
        return fail("invalid", "That key is not valid");
    return {};
}

Result<void> set_vault_key(SharedVault& v, const std::string& connection_id, const std::string& key)
{
    TRY(check_vault_key(key));
    return store(v, connection_id, std::string(trim_unicode_space(key)));
}

Result<void> remove_vault_value(SharedVault& v, const std::string& key)
{
    std::lock_guard lock(v.mutex);
    auto it = v.vault.entries.find(key);
    if (it == v.vault.entries.end())
        return {};
    auto next = v.vault.entries;
    next.erase(key);
    TRY(save_entries(v.vault.path, next, v.vault.replaced.get()));
    v.vault.entries = std::move(next);
    ++v.generation;
    return {};
}

} // namespace vindo
