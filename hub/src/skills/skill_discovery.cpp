// Finding and reading skills on disk, and the front matter parser.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <unordered_set>

#include "skills/skills.hpp"
#include "util/util.hpp"
#include "util/whitespace.hpp"

namespace vindo {

namespace {

namespace fs = std::filesystem;

// The entry, skill and byte totals are shared by all roots of one discover_skills call, while
// depth is counted afresh from each root, which is depth 0.
constexpr std::size_t kMaxEntries = 5000;
constexpr int kMaxDepth = 12;
constexpr std::size_t kMaxSkills = 512;
constexpr std::size_t kMaxBytesRead = 2 * 1024 * 1024;
constexpr std::size_t kMaxSkillFile = 256 * 1024;
constexpr std::size_t kMaxPolicyFile = 64 * 1024;

// Carried through one discover_skills call: the skills found, the running totals that
// limits_reached tests, and the boundaries that may_read tests. `roots` must be filled before the
// walk starts, because may_read refuses every path while it is empty.
struct WalkState {
    std::vector<Skill> skills;
    std::size_t entries = 0;
    std::size_t bytes = 0;
    std::unordered_set<std::string> seen; // resolved folders and skill files
    // False when the path was already there. Since resolved paths are stored, a file reached
    // through two links or from two roots yields one skill, with the scope of the root walked
    // first.
    bool mark_seen(const std::string& path) { return seen.insert(path).second; }
    std::vector<std::string> roots; // the skill folders, resolved
    std::vector<std::string> protected_paths;
    std::vector<FileKey>* keys = nullptr;
    // Keys a path before it is looked into, so that whatever it gave is covered by the key.
    void note(const std::string& path)
    {
        if (keys)
            keys->push_back(file_key(path));
    }
};

// Compares whole path components: "/a/skills" covers "/a/skills/x" but not "/a/skills2", because
// the byte after the folder must be a slash. "/" is handled apart since it already ends in that
// slash. The test is purely textual and follows no links.
bool is_under(std::string_view path, std::string_view folder)
{
    if (folder == "/")
        return true;
    return path == folder
        || (path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/');
}

// Whether a resolved path may be read: inside a skill folder and nowhere near a protected path.
bool may_read(const WalkState& s, const std::string& resolved)
{
    // Protection is tested first, so it wins even where a protected path lies inside a skill
    // folder.
    for (const auto& p : s.protected_paths)
        if (is_under(resolved, p))
            return false;
    return std::any_of(s.roots.begin(), s.roots.end(), [&](const std::string& r) { return is_under(resolved, r); });
}

// Reads a file at most `limit` bytes long. What is checked is the file actually opened, so a link
// swapped in after the path was resolved cannot lead outside.
std::optional<std::string> read_skill_file(const WalkState& s, const std::string& path, std::size_t limit)
{
    // Callers pass resolved paths, so a link in the last component means the path has changed
    // since, and O_NOFOLLOW refuses it. O_NONBLOCK keeps the open from hanging on a FIFO that has
    // no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    // Closes the descriptor on every return below.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd { fd };
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    // The link under /proc/self/fd names the file the descriptor really refers to, and that is
    // what may_read judges. readlink writes no terminating null, hence the explicit length.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    struct stat st { };
    if (n <= 0 || !may_read(s, std::string(buf, static_cast<std::size_t>(n))) || ::fstat(fd, &st) != 0
        || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit)
        return std::nullopt;
    std::string out;
    char chunk[65536];
    for (;;) {
        ssize_t r = ::read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return std::nullopt;
        if (r == 0)
            break;
        out.append(chunk, static_cast<std::size_t>(r));
        // The file may grow after fstat reported its size, so the limit is enforced again on the
        // bytes received.
        if (out.size() > limit)
            return std::nullopt;
    }
    return out;
}

bool limits_reached(const WalkState& s)
{
    // Tested before each entry and again between roots, never in the middle of a file. The last
    // skill file loaded can therefore carry the byte total past its maximum, by at most
    // kMaxSkillFile.
    return s.entries >= kMaxEntries || s.skills.size() >= kMaxSkills || s.bytes > kMaxBytesRead;
}

// Canonicalising needs the path to exist, so a missing file, a dangling link and a link loop all
// end as nullopt here, without an exception.
std::optional<std::string> resolve(const std::string& path)
{
    std::error_code ec;
    auto p = fs::canonical(path, ec);
    if (ec)
        return std::nullopt;
    return p.string();
}

bool is_space_byte(char c)
{
    return c == ' ' || c == '\t';
}

// Counts bytes, so a tab weighs the same as one space.
std::size_t indentation(std::string_view line)
{
    std::size_t n = 0;
    while (n < line.size() && is_space_byte(line[n]))
        ++n;
    return n;
}

std::string_view trim_view(std::string_view s)
{
    while (!s.empty() && (is_space_byte(s.front()) || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (is_space_byte(s.back()) || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The search resumes after the inserted text, so a replacement is never matched again. `from` must
// not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// Gives at least one line: "a\n" becomes "a" and "", and empty text becomes one empty line.
// Joining the result with "\n" restores the text exactly, which load_skill relies on to rebuild
// the body.
std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos)
            return lines;
        start = nl + 1;
    }
}

// Joins the half-open range from `from` up to but not including `to`; an empty range gives an
// empty string.
std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to, std::string_view sep)
{
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from)
            out += sep;
        out += parts[i];
    }
    return out;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "é" is the
// two bytes C3 A9 and counts once.
std::size_t char_count(std::string_view s)
{
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

// Invalid is kept apart from Unset because an absent key leaves the default in force, whereas a
// value other than true or false (in any letter case) makes the skill need attention.
enum class Flag { Unset, True, False, Invalid };

Flag read_flag(const std::map<std::string, std::string>& map, const std::string& key)
{
    auto it = map.find(key);
    if (it == map.end())
        return Flag::Unset;
    std::string lower = it->second;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "true")
        return Flag::True;
    if (lower == "false")
        return Flag::False;
    return Flag::Invalid;
}

// Accepts 1 to 64 ASCII letters, digits, "_" and "-", the first being a letter or digit. The test
// against 0x80 keeps out bytes that some locales would count as letters.
bool valid_name(const std::string& name)
{
    if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u < 0x80 && (std::isalnum(u) || c == '_' || c == '-');
    });
}

// Adds one skill to the state. `file` must already be resolved, since the id and the base folder
// are derived from it. A file that cannot be read or is not UTF-8 is dropped without trace, but
// one with bad metadata is still added, carrying its reasons.
void load_skill(WalkState& state, const std::string& file, const std::string& scope)
{
    auto read = read_skill_file(state, file, kMaxSkillFile);
    if (!read || !is_utf8(*read))
        return;
    const std::string& as_read = *read;
    state.bytes += as_read.size();

    Skill skill;
    skill.path = file;
    skill.base_dir = fs::path(file).parent_path().string();
    skill.scope = scope;
    std::string text = replace_all(as_read, "\r\n", "\n");

    std::map<std::string, std::string> meta;
    skill.body = text;
    // Front matter is recognised only when the very first line is "---". Otherwise the whole text
    // is the body and no metadata exists, so the empty description puts the skill under
    // "needsAttention".
    if (text.size() > 3 && text.compare(0, 4, "---\n") == 0) {
        auto lines = split_lines(std::string_view(text).substr(4));
        auto close = std::find(lines.begin(), lines.end(), "---");
        if (close == lines.end()) {
            skill.reasons.emplace_back(kSkillMalformed);
        } else {
            std::size_t at = static_cast<std::size_t>(close - lines.begin());
            auto parsed = parse_front_matter(join(lines, 0, at, "\n"));
            if (parsed) {
                meta = std::move(*parsed);
                skill.body = join(lines, at + 1, lines.size(), "\n");
            } else {
                skill.reasons.emplace_back(kSkillMalformed);
            }
        }
    }

    std::map<std::string, std::string> policy;
    const std::string policy_file = (fs::path(skill.base_dir) / "agents" / "openai.yaml").string();
    // Keyed even when the file does not exist, because its absence shapes the result as well.
    state.note(policy_file);
    struct stat pst { };
    auto policy_real = resolve(policy_file);
    if (policy_real && may_read(state, *policy_real) && ::stat(policy_real->c_str(), &pst) == 0) {
        // The size is tested here because read_skill_file gives the same nullopt for every
        // failure. An oversized policy file marks the skill, while one that cannot be read or is
        // not UTF-8 leaves the policy empty.
        if (static_cast<std::size_t>(pst.st_size) > kMaxPolicyFile) {
            skill.reasons.emplace_back(kSkillMalformed);
        } else if (auto policy_text = read_skill_file(state, *policy_real, kMaxPolicyFile);
                   policy_text && is_utf8(*policy_text)) {
            if (auto parsed = parse_front_matter(*policy_text))
                policy = std::move(*parsed);
            else
                skill.reasons.emplace_back(kSkillMalformed);
        }
    }

    Flag disable_model = read_flag(meta, "disable-model-invocation");
    Flag allow_implicit = read_flag(policy, "policy.allow_implicit_invocation");
    if (disable_model == Flag::Invalid || allow_implicit == Flag::Invalid)
        skill.reasons.emplace_back(kSkillMalformed);

    auto name = meta.find("name");
    skill.name = name != meta.end() ? name->second : fs::path(skill.base_dir).filename().string();
    auto description = meta.find("description");
    skill.description = description != meta.end() ? description->second : std::string();
    if (!valid_name(skill.name) || skill.description.empty() || char_count(skill.description) > 1024)
        skill.reasons.emplace_back(kSkillNeedsNameAndDescription);
    // The malformed reason can have been added more than once, but always before the other one, so
    // equal reasons are adjacent and no sort is needed.
    skill.reasons.erase(std::unique(skill.reasons.begin(), skill.reasons.end()), skill.reasons.end());

    // Reasons outrank both flags. Either flag alone is enough to rule out implicit use: the front
    // matter setting true, or the policy file setting false.
    if (!skill.reasons.empty())
        skill.policy = "needsAttention";
    else if (disable_model == Flag::True || allow_implicit == Flag::False)
        skill.policy = "explicitOnly";
    else
        skill.policy = "implicitAllowed";
    // The id rests on the path alone and so survives edits to the file. The content hash covers
    // the bytes as read, before line endings are changed, so even a change from CRLF to LF alters
    // it.
    skill.id = sha256_hex(lossy_utf8(skill.path));
    skill.content_hash = sha256_hex(as_read);
    state.skills.push_back(std::move(skill));
}

// False once a limit has been reached and the walk must stop.
bool walk_skill_root(WalkState& state, const std::string& path, const std::string& scope, int depth)
{
    // An entry at depth 12 is still visited; one at depth 13 returns false, which ends the walk of
    // this root.
    if (limits_reached(state) || depth > kMaxDepth)
        return false;
    // Counted before any check, so refused and repeated entries use up the budget too.
    ++state.entries;
    state.note(path);
    auto resolved = resolve(path);
    // Returning true skips just this entry and lets its siblings be walked. Marking the resolved
    // path also breaks cycles made by links to a parent folder.
    if (!resolved || !may_read(state, *resolved) || !state.mark_seen(*resolved))
        return true;
    struct stat st { };
    if (::stat(resolved->c_str(), &st) != 0)
        return true;
    if (S_ISDIR(st.st_mode)) {
        const std::string skill_file = (fs::path(*resolved) / "SKILL.md").string();
        state.note(skill_file);
        struct stat sst { };
        // A folder holding SKILL.md is one skill as a whole: nothing below it is walked, so its
        // other Markdown files do not become skills. SKILL.md may itself be a link, which is why
        // it is resolved and checked again before loading.
        if (::stat(skill_file.c_str(), &sst) == 0 && S_ISREG(sst.st_mode)) {
            if (auto file = resolve(skill_file); file && may_read(state, *file) && state.mark_seen(*file))
                load_skill(state, *file, scope);
            return true;
        }
        // Directory order is unspecified. Sorting the names before descending makes the limits cut
        // off the same entries on each run over the same tree.
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(*resolved, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
            if (!walk_skill_root(state, (fs::path(*resolved) / name).string(), scope, depth + 1))
                return false;
        return true;
    }
    // The extension is that of the resolved file, so a link named "a.md" that points to "a.txt" is
    // passed over.
    if (fs::path(*resolved).extension() == ".md")
        load_skill(state, *resolved, scope);
    return true;
}

// A double-quoted value: the decoded text and the rest after the closing quote.
std::optional<std::pair<std::string, std::string_view>> double_quoted(std::string_view raw)
{
    for (std::size_t i = 1; i < raw.size(); ++i) {
        // The byte after a backslash is skipped, so an escaped quote does not end the value. The
        // span including both quotes is then decoded as a JSON string.
        if (raw[i] == '\\') {
            ++i;
            continue;
        }
        if (raw[i] == '"') {
            auto decoded = parse_json(raw.substr(0, i + 1));
            if (!decoded || !decoded->is_string())
                return std::nullopt;
            return std::pair { decoded->get<std::string>(), raw.substr(i + 1) };
        }
    }
    return std::nullopt;
}

// A doubled quote stands for one quote: 'it''s' # x gives the text it's and the rest " # x".
// Nothing is returned when the closing quote is missing.
std::optional<std::pair<std::string, std::string_view>> single_quoted(std::string_view raw)
{
    std::string out;
    for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '\'') {
            if (i + 1 < raw.size() && raw[i + 1] == '\'') {
                out += '\'';
                ++i;
                continue;
            }
            return std::pair { out, raw.substr(i + 1) };
        }
        out += raw[i];
    }
    return std::nullopt;
}

std::string strip_quotes(std::string_view key)
{
    while (!key.empty() && key.front() == '"')
        key.remove_prefix(1);
    while (!key.empty() && key.back() == '"')
        key.remove_suffix(1);
    while (!key.empty() && key.front() == '\'')
        key.remove_prefix(1);
    while (!key.empty() && key.back() == '\'')
        key.remove_suffix(1);
    return std::string(key);
}

} // namespace

// Works line by line. `parent` holds the latest unindented key that had no value, and indented
// keys are stored under it: "policy:" followed by "  allow_implicit_invocation: false" gives
// "policy.allow_implicit_invocation" the value "false". When a key occurs twice, the later value
// replaces the earlier.
std::optional<std::map<std::string, std::string>> parse_front_matter(std::string_view text)
{
    auto lines = split_lines(text);
    for (auto& line : lines)
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    std::map<std::string, std::string> out;
    std::optional<std::string> parent;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::string_view trimmed = trim_view(line);
        // List items are skipped, not stored, so a list of plain items under a key does not make
        // the text malformed.
        if (trimmed.empty() || trimmed.front() == '#' || trimmed.substr(0, 2) == "- " || trimmed == "-")
            continue;
        auto colon = trimmed.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        std::string key = strip_quotes(trim_view(trimmed.substr(0, colon)));
        std::string_view raw = trim_view(trimmed.substr(colon + 1));
        std::string full;
        if (!line.empty() && is_space_byte(line.front())) {
            full = parent ? *parent + "." + key : key;
            if (raw.empty())
                continue;
        } else {
            parent.reset();
            if (raw.empty()) {
                parent = key;
                continue;
            }
            full = key;
        }
        std::string value;
        // A block value runs to the first non-blank line indented no deeper than its key. Blank
        // lines inside it are kept as empty strings, and those at its end are dropped.
        if (raw.front() == '|' || raw.front() == '>') {
            const std::size_t key_indent = indentation(line);
            std::vector<std::string> block;
            std::size_t j = i + 1;
            for (; j < lines.size(); ++j) {
                bool empty = trim_view(lines[j]).empty();
                if (!empty && indentation(lines[j]) <= key_indent)
                    break;
                block.push_back(empty ? std::string() : lines[j]);
            }
            // `j` is the first line after the block; the loop's own increment moves there next.
            i = j - 1;
            while (!block.empty() && block.back().empty())
                block.pop_back();
            // Removes the smallest indentation among the non-blank lines, so lines indented by 4
            // and 6 keep a difference of 2. The value npos remains only when the block has no
            // text.
            std::size_t common = std::string::npos;
            for (const auto& b : block)
                if (!b.empty())
                    common = std::min(common, indentation(b));
            if (common != std::string::npos)
                for (auto& b : block)
                    b = b.size() < common ? std::string() : b.substr(common);
            value = std::string(trim_view(join(block, 0, block.size(), raw.front() == '|' ? "\n" : " ")));
        } else if (raw.front() == '"' || raw.front() == '\'') {
            auto quoted = raw.front() == '"' ? double_quoted(raw) : single_quoted(raw);
            if (!quoted)
                return std::nullopt;
            // After the closing quote nothing but a comment may follow; other text makes the whole
            // input malformed.
            std::string_view rest = trim_view(quoted->second);
            if (!rest.empty() && rest.front() != '#')
                return std::nullopt;
            value = std::move(quoted->first);
        } else {
            // A comment starts at " #", so "C# tools # note" gives "C# tools". Without one, find
            // returns npos and the whole value is taken.
            value = std::string(trim_view(raw.substr(0, raw.find(" #"))));
        }
        out[full] = std::move(value);
    }
    return out;
}

std::vector<Skill> discover_skills(const std::optional<std::string>& home, const std::optional<std::string>& project,
    const std::vector<std::string>& protected_paths, std::vector<FileKey>* seen)
{
    // The order decides the scope: the user folders are walked first, so a file reachable from
    // both sides is reported as "user".
    std::vector<std::pair<std::string, std::string>> roots;
    if (home) {
        roots.emplace_back((fs::path(*home) / ".codex" / "skills").string(), "user");
        roots.emplace_back((fs::path(*home) / ".agents" / "skills").string(), "user");
    }
    if (project)
        roots.emplace_back((fs::path(*project) / ".agents" / "skills").string(), "project");
    WalkState state;
    state.protected_paths = protected_paths;
    state.keys = seen;
    for (const auto& [root, scope] : roots) {
        // Every root bounds what a link may reach, even one the walk's limits leave unvisited.
        state.note(root);
        if (auto resolved = resolve(root))
            state.roots.push_back(*resolved);
    }
    for (const auto& [root, scope] : roots) {
        // A walk stopped by depth ends only its own root; the shared limits end them all.
        walk_skill_root(state, root, scope, 0);
        if (limits_reached(state))
            break;
    }
    // Names may repeat between folders, so the path settles ties and the order stays the same from
    // call to call.
    std::stable_sort(state.skills.begin(), state.skills.end(), [](const Skill& a, const Skill& b) {
        if (a.name != b.name)
            return a.name < b.name;
        return fs::path(a.path) < fs::path(b.path);
    });
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // list would be copied.
    return std::move(state.skills);
}

// Names, descriptions and paths as JSON string literals, so quotes in them cannot be confused
// with the sentence around them.
std::string implicit_skill_line(const Skill& skill)
{
    return dump_json(json(skill.name)) + ": " + dump_json(json(skill.description)) + "; read "
        + dump_json(json(skill.path)) + " only when relevant.";
}

// The separator goes in front of each line but the first, so skills that are filtered out leave no
// blank lines. The result is empty when no skill qualifies.
std::string implicit_skills_list(const std::vector<Skill>& skills)
{
    std::string out;
    for (const auto& skill : skills) {
        if (skill.policy != "implicitAllowed")
            continue;
        if (!out.empty())
            out += "\n";
        out += implicit_skill_line(skill);
    }
    return out;
}

} // namespace vindo
