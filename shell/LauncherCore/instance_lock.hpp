#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vindo::launcher {

// The data-folder lock: an exclusive flock on <home>/launcher.lock, held for the life of the
// application, with a small owner record in the file. The lock belongs to the open file, so a
// second acquire fails also within the same process. The descriptor is close-on-exec: the service
// never inherits it. Main queue only; no internal locking.
class InstanceLock {
public:
    // Ok(lock) when taken, Ok(nullopt) when another open file holds it, an error when the folder
    // or the file cannot be made or opened.
    static tl::expected<std::optional<InstanceLock>, std::error_code> acquire(const std::filesystem::path& home);
    static std::filesystem::path lock_file_url(const std::filesystem::path& home);
    // The record in <home>/launcher.lock when it is a JSON object; nothing otherwise. Needs no lock.
    static std::optional<nlohmann::json> read_owner(const std::filesystem::path& home);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // Unlocks and closes; any further call does nothing.
    void release();
    // Replaces the file's content with the record: compact, keys sorted, "/" written as "\/".
    // Silent on every failure and after release.
    void write_owner(const nlohmann::json& record);

    const std::filesystem::path& url() const { return url_; }
    int descriptor() const { return descriptor_; }

private:
    InstanceLock(std::filesystem::path url, int descriptor);

    std::filesystem::path url_;
    int descriptor_ = -1;
};

// The owner record's bytes as write_owner stores them; nothing when the record cannot be written.
std::optional<std::string> owner_record_text(const nlohmann::json& record);

} // namespace vindo::launcher
