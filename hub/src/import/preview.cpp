/*
 * Finds a session's journal under the root, then fills each preview field from a small part of it
 * or from its sidecar. preview_session drives the flow: the path comes first, its stat gives the
 * size, the first two records give the working folder and the initial binding, and the sidecar,
 * parsed once, serves both the row count and later bindings. The helpers share no state and return
 * empty values on failure, so one missing detail leaves the others intact.
 */
#include "import/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "import/journal.hpp"
#include "util/util.hpp"

namespace vindo::import {

namespace {

constexpr std::size_t kHeadLimit = 1048576;
constexpr std::size_t kHeadChunk = 16384;
constexpr std::size_t kMetaLimit = 67108864;
constexpr std::size_t kCountLimit = 16777216;
constexpr std::uint64_t kRebindLimit = 1048576;
// Matched as text against the end of a line, so a record counts only when its type is the last
// field and nothing, not even a space, follows the brace.
constexpr std::string_view kMessageEnd = R"("type":"message"})";

// The journal may have been swapped for a FIFO or a device since its path was checked.
UniqueFd open_read_only(const std::string& path)
{
    auto file = open_journal_file(path);
    return file ? std::move(file->fd) : UniqueFd();
}

// Inside the canonical root, reached without "..", and a regular file.
bool acceptable(const std::string& canonical_root, const std::string& candidate)
{
    for (const auto& part : std::filesystem::path(candidate))
        if (part == "..")
            return false;
    auto real = canonical_path(candidate);
    if (!real)
        return false;
    // A root of "/" has no prefix to test, and the separator check would reject its children. For
    // other roots that check keeps siblings out: with root /home/a, the path /home/ab/x shares the
    // prefix but has b, not a slash, at index 7.
    if (canonical_root != "/") {
        if (real->size() <= canonical_root.size() || real->compare(0, canonical_root.size(), canonical_root) != 0
            || (*real)[canonical_root.size()] != '/')
            return false;
    }
    struct stat st { };
    return ::stat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_native_settings_type(const std::string& t)
{
    return t == "qo-app.native.v1" || t == "qo-app.native.v2" || t == "qo-app.native.v3" || t == "qo-app.native.v4"
        || t == "qo-app.native.v5";
}

} // namespace

std::optional<std::string> session_journal_path(const std::string& root, const CompanionSession& session)
{
    auto canonical_root = canonical_path(root);
    if (!canonical_root)
        return std::nullopt;
    // Joined as text: a workspace or session id that starts with "/" must not replace the root.
    std::string own = root + "/Workspaces/" + session.workspace_id + "/Sessions/" + session.id + ".jsonl";
    if (acceptable(*canonical_root, own))
        return own;
    // The recorded path may name another root, so only its part from the first /Workspaces/ on is
    // kept: under root /new, /old/Workspaces/w/Sessions/s.jsonl becomes
    // /new/Workspaces/w/Sessions/s.jsonl. It must pass the same test as the built path.
    if (session.path) {
        auto at = session.path->find("/Workspaces/");
        if (at != std::string::npos) {
            std::string recorded = root + "/" + session.path->substr(at + 1);
            if (acceptable(*canonical_root, recorded))
                return recorded;
        }
    }
    return std::nullopt;
}

std::pair<std::optional<json>, std::optional<json>> read_journal_head(const std::string& journal)
{
    std::vector<std::optional<json>> values;
    UniqueFd fd = open_read_only(journal);
    if (fd.get() >= 0) {
        std::string text;
        std::size_t start = 0;
        char buf[kHeadChunk];
        while (values.size() < 2) {
            std::size_t nl;
            while (values.size() < 2 && (nl = text.find('\n', start)) != std::string::npos) {
                std::string_view line(text.data() + start, nl - start);
                start = nl + 1;
                if (line.empty())
                    continue;
                auto parsed = parse_json(line);
                // An unparsable line still takes its slot, as an empty value; otherwise the next
                // record would slide forward and be taken for the one before it.
                values.push_back(parsed ? std::optional<json>(std::move(*parsed)) : std::nullopt);
            }
            if (values.size() == 2 || text.size() >= kHeadLimit)
                break;
            // The break above leaves at least one byte of the limit, so the request is never for
            // zero bytes and a result of 0 means end of file. A last line without a newline is
            // left out, since it may be half-written.
            ssize_t n = ::read(fd.get(), buf, std::min(kHeadChunk, kHeadLimit - text.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    values.resize(2);
    return { std::move(values[0]), std::move(values[1]) };
}

std::optional<json> read_session_meta(const std::string& journal)
{
    auto text = read_bounded_file(journal + ".meta", kMetaLimit);
    if (!text)
        return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::uint64_t> count_journal_rows(
    const std::string& journal, std::uint64_t size, const std::optional<json>& meta)
{
    if (meta && meta->is_object()) {
        // With both fields present the count needs no look at the journal: rowsBefore 120 and 30
        // entries in rows give 150.
        auto before = uint_field(*meta, "rowsBefore");
        auto* rows = find_field(*meta, "rows");
        if (before && rows && rows->is_array())
            return *before + rows->size();
    }
    // Too large gives no count rather than a partial one. The read repeats the limit because the
    // journal can grow after its size was taken.
    if (size > kCountLimit)
        return std::nullopt;
    auto text = read_bounded_file(journal, kCountLimit);
    if (!text)
        return std::nullopt;
    std::uint64_t count = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // The length test comes first: on a shorter line the unsigned subtraction would wrap and
        // substr would throw.
        if (line.size() > kMessageEnd.size() - 1 && line.substr(line.size() - kMessageEnd.size()) == kMessageEnd)
            ++count;
        if (nl == std::string_view::npos)
            break;
        rest.remove_prefix(nl + 1);
    }
    return count;
}

std::optional<json> read_session_binding(
    const std::string& journal, const std::optional<json>& second, const std::optional<json>& meta)
{
    std::optional<json> candidate;
    if (second && second->is_object()) {
        auto type = string_field(*second, "customType");
        auto* data = find_field(*second, "data");
        if (is_native_settings_type(type) && data && data->is_object() && data->contains("binding"))
            candidate = (*data)["binding"];
    }
    // The last rebind replaces the binding of the second record, but only once its bytes are read
    // whole and hold an object; a failure on the way keeps the earlier candidate.
    const json* rebinds = meta ? find_field(*meta, "rebinds") : nullptr;
    if (rebinds && rebinds->is_array() && !rebinds->empty()) {
        const json& last = rebinds->back();
        std::uint64_t offset = uint_field(last, "offset").value_or(0);
        auto length = uint_field(last, "length");
        UniqueFd fd;
        if (length && *length > 0 && *length <= kRebindLimit && (fd = open_read_only(journal)).get() >= 0) {
            std::string bytes(static_cast<std::size_t>(*length), '\0');
            std::size_t have = 0;
            bool whole = true;
            // pread may return less than asked, so each pass continues where the last ended: at
            // offset 4096 and length 300, a first read of 200 bytes is followed by one for 100 at
            // 4296.
            while (have < bytes.size()) {
                ssize_t n
                    = ::pread(fd.get(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(offset + have));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    whole = false;
                    break;
                }
                have += static_cast<std::size_t>(n);
            }
            if (whole) {
                if (auto record = parse_json(bytes)) {
                    auto* data = find_field(*record, "data");
                    auto* binding = data ? find_field(*data, "binding") : nullptr;
                    if (binding && binding->is_object())
                        candidate = *binding;
                }
            }
        }
    }
    if (candidate && candidate->is_object())
        return candidate;
    return std::nullopt;
}

std::optional<SessionPreview> preview_session(const std::string& root, const CompanionSession& session)
{
    auto journal = session_journal_path(root, session);
    if (!journal)
        return std::nullopt;
    struct stat st { };
    if (::stat(journal->c_str(), &st) != 0)
        return std::nullopt;
    SessionPreview preview;
    preview.bytes = static_cast<std::uint64_t>(st.st_size);
    auto [first, second] = read_journal_head(*journal);
    auto meta = read_session_meta(*journal);
    preview.rows = count_journal_rows(*journal, preview.bytes, meta);
    if (first && first->is_object())
        preview.cwd = first->contains("cwd") && (*first)["cwd"].is_string()
            ? std::optional<std::string>((*first)["cwd"].get<std::string>())
            : std::nullopt;
    preview.binding = read_session_binding(*journal, second, meta);
    return preview;
}

} // namespace vindo::import
