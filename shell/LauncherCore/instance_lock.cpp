/*
 * Guards a home folder with an exclusive, non-blocking flock on one file and keeps a JSON record
 * of the holder in that same file. acquire makes the folder, opens and locks the file, and hands
 * the descriptor to an InstanceLock; write_owner writes through that descriptor, while read_owner
 * opens the path on its own and takes no lock. A descriptor of -1 marks an object that was
 * released or moved from, on which release and write_owner return at once.
 */
#include "LauncherCore/instance_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "LauncherCore/files.hpp"

namespace vindo::launcher {

std::filesystem::path InstanceLock::lock_file_url(const std::filesystem::path& home)
{
    return home / "launcher.lock";
}

tl::expected<std::optional<InstanceLock>, std::error_code> InstanceLock::acquire(const std::filesystem::path& home)
{
    if (auto ec = create_folders(home, 0700))
        return tl::unexpected(ec);
    auto url = lock_file_url(home);
    // Opened without O_TRUNC: at this point another process may hold the lock, and truncating
    // would wipe its record.
    int fd = ::open(url.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return tl::unexpected(posix_error(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close may change errno, so the result of flock is saved first.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return std::optional<InstanceLock>();
        return tl::unexpected(posix_error(err));
    }
    return std::optional<InstanceLock>(InstanceLock(std::move(url), fd));
}

InstanceLock::InstanceLock(std::filesystem::path url, int descriptor)
    : url_(std::move(url))
    , descriptor_(descriptor)
{
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : url_(std::move(other.url_))
    , descriptor_(other.descriptor_)
{
    // Without this the destructor of the moved-from object would unlock and close the descriptor
    // that now belongs here.
    other.descriptor_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        release();
        url_ = std::move(other.url_);
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    release();
}

void InstanceLock::release()
{
    if (descriptor_ < 0)
        return;
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
    descriptor_ = -1;
}

std::optional<std::string> owner_record_text(const nlohmann::json& record)
{
    if (!record.is_object())
        return std::nullopt;
    std::string text;
    try {
        text = record.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt; // not valid UTF-8
    }
    // In compact JSON of an object a "/" can only stand inside a string, so escaping every one
    // escapes exactly the slashes of the strings.
    std::string out;
    out.reserve(text.size() + 8);
    // For example {"a":"x/y"} becomes {"a":"x\/y"}, which parses back to the same value.
    for (char c : text) {
        if (c == '/')
            out += "\\/";
        else
            out.push_back(c);
    }
    return out;
}

void InstanceLock::write_owner(const nlohmann::json& record)
{
    if (descriptor_ < 0)
        return;
    // The text is built before the file is truncated, so a record that cannot be serialised leaves
    // the old content in place.
    auto text = owner_record_text(record);
    if (!text)
        return;
    // Failures are deliberately ignored: the record is informative and the lock stays held.
    (void)!::ftruncate(descriptor_, 0);
    (void)!::pwrite(descriptor_, text->data(), text->size(), 0);
}

std::optional<nlohmann::json> InstanceLock::read_owner(const std::filesystem::path& home)
{
    std::ifstream in(lock_file_url(home), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Parsing without exceptions turns an empty or half-written file into a discarded value; a
    // reader can meet one because it takes no lock and the writer truncates before it writes.
    auto value = nlohmann::json::parse(bytes.str(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

} // namespace vindo::launcher
