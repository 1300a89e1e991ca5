#pragma once
// Static files of the web interface, served from the folder given with --web.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/http_types.hpp"
#include "store/vault.hpp"

namespace vindo::server {

std::string content_type_for(std::string_view relative_path);

// The relative path a request path names, or nothing when a segment is empty, hidden or holds a
// character outside [A-Za-z0-9._-]. The root names "index.html".
std::optional<std::string> static_relative_path(std::string_view request_path);

// The entity tag of a file of this size and modification time (ns since the epoch, 0 when unknown).
std::string entity_tag(std::uint64_t size, std::uint64_t mtime_ns);

// Answers GET and HEAD for a static file. Blocks on the file system: run it off the request task.
// A 200 answer carries the stamp of the file it read. Only a regular file whose real location
// lies inside the web folder is served, and none in or below a folder of `denied` (absolute
// paths; the hub's home, its own files and the protected paths) unless the web folder itself lies
// there. Whatever the folders, no file that is one of `denied` by device and inode is served,
// nor one with several names that other users may not read, nor an earlier version of the vault
// that `replaced` knows, nor any private file shaped like a vault (a version linked in before a
// restart, or one an older build replaced). No file is served through a folder that is one of
// `denied` by device and inode, nor through a mount below the web folder that shows a place in
// or below one of them (a folder of the home mounted into the web folder), nor through a web
// folder that is one of them without lying inside it.
HttpResponse serve_static_file(const std::string& web, std::string_view request_path,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::vector<std::string>& denied = {},
    ReplacedVaultFiles* replaced = nullptr);

// The stamp of the regular file a request path names now (one stat), or nothing. Not a check of
// where the file lies: a cached answer is used only while this stamp equals that of the file
// `serve_static_file` checked and read.
std::optional<StaticFileStamp> stat_static_file(const std::string& web, std::string_view request_path);

// A web-folder file kept in memory with the head of its 200 answer already serialised, so a
// repeated request is answered on the connection's own thread in one write.
struct CachedStaticFile {
    StaticFileStamp stamp;
    std::string etag;
    std::string head; // status line and every header of the keep-alive 200 answer, through the blank line
    std::string body;
};

// The cached files, by relative path. An entry serves only while a stat of its file shows the same
// stamp; a changed file is read again on the blocking pool and replaces its entry.
class StaticFileCache {
public:
    static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxTotalBytes = 64 * 1024 * 1024;

    // A file changed this recently is not kept: a second change within the file system's timestamp
    // granularity could leave its stamp as it was.
    std::chrono::milliseconds settle { 2000 };

    std::shared_ptr<const CachedStaticFile> find(const std::string& relative) const;
    // Keeps the entry unless its file changed within `settle` or it would pass the size limits.
    void store(std::shared_ptr<const CachedStaticFile> entry);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const CachedStaticFile>> files_;
    std::size_t bytes_ = 0;
};

} // namespace vindo::server
