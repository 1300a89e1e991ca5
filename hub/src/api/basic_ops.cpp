// hello, subscribe and unsubscribe, and the folder browser.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <vector>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include "api/dispatcher.hpp"
#include "api/operations.hpp"
#include "server/client_connection.hpp"
#include "store/events.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"

namespace vindo::server {

// Builds the hello reply as text without a json object. With a start time of 1700 it gives
// {"service":"vindo-hub","startedAt":1700,"version":"0.1.0"}.
std::string op_hello_text(const Hub& hub)
{
    // Keys in the order a document would write them; the start time is the only value that varies.
    constexpr std::string_view head = R"({"service":"vindo-hub","startedAt":)";
    constexpr std::string_view tail = R"(,"version":"0.1.0"})";
    // A signed 64-bit integer takes at most 20 characters with its sign, so to_chars has room and
    // its error code is not looked at.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, hub.started_at);
    std::string text;
    text.reserve(head.size() + sizeof digits + tail.size());
    text.append(head).append(digits, end.ptr).append(tail);
    return text;
}

// Adds the topics when `add` is true and removes them otherwise. The reply lists what the
// connection follows afterwards, not just what was asked for.
Result<json> op_subscribe(ClientConnection& connection, const json& request, bool add)
{
    auto it = request.is_object() ? request.find("topics") : request.end();
    if (!request.is_object() || it == request.end() || !it->is_array())
        return fail("invalid", "Missing topics");
    // The whole list is checked before the lock is taken, so one unknown topic refuses the request
    // and leaves the connection's set as it was. Elements that are not strings are skipped.
    std::vector<std::string> topics;
    for (const auto& element : *it) {
        if (!element.is_string())
            continue;
        auto topic = element.get<std::string>();
        if (!is_known_topic(topic))
            return fail("invalid", "Unknown topic " + topic);
        topics.push_back(std::move(topic));
    }
    json now = json::array();
    std::lock_guard lock(connection.mutex);
    if (add) {
        // Only topics that are new to the connection count against the limit, and repeats count
        // once: a connection on A that asks for A, B and B adds one. The views point into
        // `topics`, which must not change while this set is in use.
        std::set<std::string_view> added;
        for (const auto& topic : topics)
            if (connection.topics.count(topic) == 0)
                added.insert(topic);
        if (connection.topics.size() + added.size() > kMaxTopics)
            return fail("invalid",
                "A connection follows at most " + std::to_string(kMaxTopics) + " topics; unsubscribe from some first");
    }
    for (auto& topic : topics) {
        if (add)
            connection.topics.insert(topic);
        else
            connection.topics.erase(topic);
    }
    note_topics_changed(connection);
    for (const auto& topic : connection.topics)
        now.push_back(topic);
    return json { { "topics", std::move(now) } };
}

namespace {

// Replaces bytes that are not UTF-8 with U+FFFD.
std::string valid_text(const std::string& name)
{
    if (is_utf8(name))
        return name;
    auto quoted = json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    return json::parse(quoted).get<std::string>();
}

} // namespace

// Lists the visible subfolders of a path, or of the home, or of "/" when neither is given.
// realpath resolves links first, so "path" and "parent" in the reply describe the real folder.
Result<json> op_fs_folders(const json& request, const std::optional<std::string>& home)
{
    std::string given = optional_string_field(request, "path").value_or(home.value_or("/"));
    char resolved[PATH_MAX];
    // A NUL would cut the path short and name another folder.
    if (given.find('\0') != std::string::npos || !::realpath(given.c_str(), resolved))
        return fail("invalid", given + " does not exist");
    std::string folder = resolved;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return fail("invalid", "Could not open " + folder + ": " + std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        if (entry_is_directory(::dirfd(dir), entry->d_name, entry->d_type))
            names.push_back(valid_text(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    json parent = nullptr;
    // "/home/a" has the parent "/home"; in "/home" the last slash is at 0, so the parent is "/";
    // the root itself keeps null.
    if (folder != "/") {
        auto slash = folder.rfind('/');
        parent = slash == 0 ? std::string("/") : folder.substr(0, slash);
    }
    return json { { "folders", names }, { "parent", parent }, { "path", folder } };
}

} // namespace vindo::server
